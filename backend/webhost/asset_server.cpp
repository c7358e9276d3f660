/*
 * Answers GET requests for the files of a web page, taken from a table in memory or a directory on
 * disk. Serve turns the request target into a relative path, reads it from the tree and picks a
 * content type; an index page then gets a script inserted, while another file may be replaced by
 * its stored gzip copy. A tree's Read has three outcomes, which Serve maps to statuses: nothing is
 * 404, an error 500 and content 200. The gzip tree is held by pointer and has to outlive the
 * server.
 */
#include "asset_server.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <system_error>
#include <utility>

namespace orv::webhost {

namespace {

// std::tolower is defined only for unsigned char values and EOF, so a negative char has to be
// converted first.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  // The size test must come first, because std::equal reads as many characters of `text` as
  // `prefix` has.
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) { return Lower(a) == Lower(b); });
}

std::size_t FindNoCase(std::string_view text, std::string_view needle, std::size_t from = 0) {
  // Written as a sum because text.size() - needle.size() would wrap when the needle is the longer
  // one.
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i)
    if (StartsWithNoCase(text.substr(i), needle)) return i;
  return std::string_view::npos;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One path segment, percent-decoded; nothing for a bad escape.
std::optional<std::string> DecodeSegment(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Both digits must be present: in "a%4" the percent sign is at 1, and 1 + 2 reaches the size
    // 3, so it is refused.
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = HexValue(raw[i + 1]), lo = HexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Decoding happens once, so "%2541" becomes "%41" and not "A". A decoded slash ("%2F", 2 * 16
    // + 15 = 47) is left for the caller to judge.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The end of the opening tag `<name ...>` found at or after `from`, skipping longer names such as
// <header>; npos when there is none.
std::size_t EndOfOpeningTag(std::string_view html, std::string_view name) {
  std::string open = "<";
  open.append(name);  // not "<" + std::string(name): g++ 12 -O3 warns falsely (-Wrestrict) on that form
  for (auto at = FindNoCase(html, open); at != std::string_view::npos; at = FindNoCase(html, open, at + 1)) {
    auto next = at + open.size();
    // In "<header>" the character after "<head" is 'e', so the search resumes one character
    // further on. A name that ends the text passes this test but then finds no '>'.
    if (next < html.size() && html[next] != '>' && !std::isspace(static_cast<unsigned char>(html[next])) &&
        html[next] != '/')
      continue;
    auto close = html.find('>', next);
    return close == std::string_view::npos ? close : close + 1;
  }
  return std::string_view::npos;
}

}  // namespace

TableTree::TableTree(std::span<const EmbeddedAsset> assets) {
  for (const auto& asset : assets) files_.emplace(asset.path, asset.bytes);
}

std::optional<std::expected<std::string, std::string>> TableTree::Read(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  // A fresh string, since Serve moves the content out of the result and may rewrite it.
  return std::string(it->second);
}

DirectoryTree::DirectoryTree(std::filesystem::path root) : root_(std::move(root)) {}

// Does not check `path` itself: an absolute path would replace root_ and ".." would climb out of
// it, so callers must pass a path that NormaliseRequestPath has produced.
std::optional<std::expected<std::string, std::string>> DirectoryTree::Read(std::string_view path) const {
  // Going through char8_t makes the path be read as UTF-8 on every platform, not in the narrow
  // encoding of Windows.
  auto file = root_ / std::filesystem::path(std::u8string(path.begin(), path.end()));
  std::error_code error;
  auto status = std::filesystem::status(file, error);
  if (!std::filesystem::exists(status) || std::filesystem::is_directory(status)) return std::nullopt;

  std::ifstream stream(file, std::ios::binary);
  if (!stream) return std::unexpected("cannot open " + std::string(path));
  std::string content;
  std::array<char, 64 * 1024> buffer;
  // The last read usually comes up short and fails, yet its bytes count: 100000 bytes arrive as
  // 65536 and then 34464. The read after that delivers none and ends the loop.
  while (stream.read(buffer.data(), buffer.size()) || stream.gcount() > 0)
    content.append(buffer.data(), static_cast<std::size_t>(stream.gcount()));
  // End of file also sets the fail bit, so only the bad bit tells a real read error.
  if (stream.bad()) return std::unexpected("cannot read " + std::string(path));
  return content;
}

const AssetTree& EmbeddedPageTree() {
  // Built on the first call, with initialisation guarded against concurrent callers, and kept
  // until the program ends, so the reference stays valid for servers that use it.
  static const TableTree tree(EmbeddedAssets());
  return tree;
}

// Turns "/a/./b%20c?x=1" into "a/b c" and "/docs/" into "docs/index.html". Yields nothing for a
// target without a leading slash, a bad escape or a forbidden segment.
std::optional<std::string> NormaliseRequestPath(std::string_view target) {
  // npos is the largest value, so the minimum is the earlier delimiter, or the whole target when
  // there is neither.
  target = target.substr(0, std::min(target.find('?'), target.find('#')));
  if (target.empty() || target.front() != '/') return std::nullopt;

  std::string path;
  bool endsInFolder = true;
  std::size_t start = 1;
  // The bound is inclusive so that a trailing slash gets a last, empty pass: after "docs" in
  // "/docs/" `start` is 6, equal to the size, and that pass sets endsInFolder.
  while (start <= target.size()) {
    auto end = std::min(target.find('/', start), target.size());
    auto raw = target.substr(start, end - start);
    start = end + 1;
    endsInFolder = raw.empty() || raw == ".";
    if (endsInFolder) continue;
    auto segment = DecodeSegment(raw);
    // Tested after decoding, so "%2e%2e" and "%2F" are caught too. Backslash and colon are refused
    // because Windows gives them a meaning in paths; the explicit length 4 keeps the zero byte in
    // the set.
    if (!segment || *segment == "." || *segment == ".." ||
        segment->find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos)
      return std::nullopt;
    if (!path.empty()) path += '/';
    path += *segment;
  }
  if (endsInFolder) path += path.empty() ? "index.html" : "/index.html";
  return path;
}

std::string ContentTypeFor(std::string_view path, std::string_view bytes) {
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
  };
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which takes the whole path.
  auto name = path.substr(path.rfind('/') + 1);
  // Only the last extension counts, so "app.min.js" is looked up as ".js". Dots in folder names
  // are already cut off.
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
    auto extension = name.substr(dot);
    // Equal sizes are required because the prefix test alone would let ".jsx" match ".js".
    for (const auto& [ext, type] : kByExtension)
      if (extension.size() == ext.size() && StartsWithNoCase(extension, ext)) return std::string(type);
  }

  // The name does not tell: look at the first bytes.
  static constexpr std::pair<std::string_view, std::string_view> kBySignature[] = {
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\xff\xd8\xff", "image/jpeg"},
      {"%PDF-", "application/pdf"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {std::string_view("\0asm", 4), "application/wasm"},
      {std::string_view("\0\0\1\0", 4), "image/x-icon"},
  };
  for (const auto& [signature, type] : kBySignature)
    if (bytes.starts_with(signature)) return std::string(type);
  // A RIFF file names its format at offset 8, after a four-byte size. The length test keeps substr
  // within the data.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";

  // The remaining guesses look at no more than the first 512 bytes, whatever the size of the file.
  auto text = bytes.substr(0, 512);
  auto first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos) {
    auto head = text.substr(first);
    if (StartsWithNoCase(head, "<!doctype html") || StartsWithNoCase(head, "<html") ||
        StartsWithNoCase(head, "<head") || StartsWithNoCase(head, "<script"))
      return "text/html; charset=utf-8";
    if (StartsWithNoCase(head, "<svg")) return "image/svg+xml";
    if (StartsWithNoCase(head, "<?xml")) return "application/xml";
  }
  // Control characters other than tab, line feed, carriage return and form feed mark binary data.
  // Bytes from 0x80 up do not, so UTF-8 passes as text, and so does an empty file.
  bool binary = std::any_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 && u != '\t' && u != '\n' && u != '\r' && u != '\f';
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

// The script goes right behind the opening tag and so runs before scripts further down in the
// head. It is inserted unescaped and must not contain "</script>", which would end the element
// early.
std::string InsertHeadScript(std::string_view html, std::string_view script) {
  auto at = EndOfOpeningTag(html, "head");
  if (at == std::string_view::npos) at = EndOfOpeningTag(html, "html");
  if (at == std::string_view::npos) {
    // No head and no html tag: right after a doctype, so the page stays in standards mode.
    auto first = html.find_first_not_of(" \t\r\n");
    at = 0;
    if (first != std::string_view::npos && StartsWithNoCase(html.substr(first), "<!doctype")) {
      auto close = html.find('>', first);
      at = close == std::string_view::npos ? 0 : close + 1;
    }
  }
  std::string out;
  // The two tags take 17 characters, so the reserve covers the whole result.
  out.reserve(html.size() + script.size() + 20);
  out.append(html.substr(0, at));
  out.append("<script>");
  out.append(script);
  out.append("</script>");
  out.append(html.substr(at));
  return out;
}

AssetServer::AssetServer(std::string headScript) : AssetServer(EmbeddedPageTree(), std::move(headScript)) {}

AssetServer::AssetServer(const AssetTree& tree, std::string headScript, const AssetTree* gzipCopies)
    : tree_(tree), headScript_(std::move(headScript)), gzipCopies_(gzipCopies) {}

AssetResponse AssetServer::Serve(std::string_view method, std::string_view target, bool acceptsGzip) const {
  auto plain = [](int status, std::string text) {
    return AssetResponse{status, "text/plain; charset=utf-8", std::move(text), {}, false};
  };
  // HEAD is refused along with the other methods.
  if (method != "GET") return plain(405, "method not allowed");
  auto path = NormaliseRequestPath(target);
  if (!path) return plain(404, "not found");
  auto file = tree_.Read(*path);
  if (!file) return plain(404, "not found");
  // The tree's own error text is dropped in favour of a general message.
  if (!*file) return plain(500, "cannot read the file");

  // Braced initialisers are evaluated left to right, so the content type is worked out before the
  // content is moved away.
  AssetResponse response{200, ContentTypeFor(*path, **file), std::move(**file), {}, false};
  // The slash in the suffix keeps a name such as "myindex.html" from counting as an index page.
  bool indexPage = *path == "index.html" || path->ends_with("/index.html");
  if (indexPage) {
    // Returns before the gzip lookup, since a stored copy would lack the inserted script.
    response.body = InsertHeadScript(response.body, headScript_);
    return response;
  }
  if (!gzipCopies_) return response;
  auto copy = gzipCopies_->Read(*path);
  // A copy that is absent or unreadable is no error; the plain content is served.
  if (!copy || !*copy) return response;
  // Set even when this client does not take gzip, so the caller can tell that the answer depends
  // on what the client accepts.
  response.hasGzipCopy = true;
  if (acceptsGzip) {
    // The content type stays that of the uncompressed file, as the encoding is reported
    // separately.
    response.body = std::move(**copy);
    response.contentEncoding = "gzip";
  }
  return response;
}

// "br, *;q=0.5" gives true and "gzip;q=0, *" false; an empty header, or one with neither gzip nor
// "*", gives false.
bool AcceptsGzip(std::string_view acceptEncoding) {
  // Items "coding;q=value" separated by commas; an explicit gzip item wins over "*".
  std::optional<bool> gzip, any;
  while (!acceptEncoding.empty()) {
    auto comma = acceptEncoding.find(',');
    auto item = acceptEncoding.substr(0, comma);
    acceptEncoding = comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    auto semicolon = item.find(';');
    auto coding = item.substr(0, semicolon);
    auto parameters = semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon + 1);
    auto trim = [](std::string_view text) {
      while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
      return text;
    };
    coding = trim(coding);
    // q=0, 0.0, 0.00 or 0.000 refuses the coding; any other weight takes it.
    bool refused = false;
    while (!parameters.empty()) {
      auto next = parameters.find(';');
      auto parameter = trim(parameters.substr(0, next));
      parameters = next == std::string_view::npos ? std::string_view() : parameters.substr(next + 1);
      if (parameter.size() >= 2 && Lower(parameter[0]) == 'q' && parameter[1] == '=') {
        auto weight = parameter.substr(2);
        // "0.001" holds a character other than zero and dot and so accepts the coding. An empty
        // weight does not refuse it either, and a later q parameter overrides an earlier one.
        refused = !weight.empty() && weight.find_first_not_of("0.") == std::string_view::npos;
      }
    }
    if (coding.size() == 4 && StartsWithNoCase(coding, "gzip")) gzip = !refused;
    if (coding == "*") any = !refused;
  }
  // Decided only after all items are read, so the order of gzip and "*" in the header does not
  // matter.
  return gzip.value_or(any.value_or(false));
}

}  // namespace orv::webhost
