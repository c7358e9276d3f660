#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orv::webhost {

// One answer of the asset server, whatever carries it (custom scheme, WebView2 interception, HTTP).
struct AssetResponse {
  int status = 200;
  std::string contentType;
  std::string body;
  std::string contentEncoding;  // "gzip" for a stored gzip copy; empty for the file as it is
  bool hasGzipCopy = false;     // the answer depends on Accept-Encoding
};

// One file of the page tree compiled into the executable; `path` is relative to the serving root,
// with "/" between folders ("index.html", "assets/index-1a2b.js").
struct EmbeddedAsset {
  std::string_view path;
  std::string_view bytes;
};

// The page tree the build compiled in (frontend/dist, or the placeholder tree).
std::span<const EmbeddedAsset> EmbeddedAssets();
// Gzip copies of that tree's text files, where compressing made them smaller; linked into the browser
// host only.
std::span<const EmbeddedAsset> EmbeddedGzipCopies();

// Where the served files come from. `Read` gets a normalised relative path (no "..", no empty or "."
// segments, no backslash or NUL) and returns nothing for a missing file, an error for one that
// cannot be read.
class AssetTree {
 public:
  virtual ~AssetTree() = default;
  virtual std::optional<std::expected<std::string, std::string>> Read(std::string_view path) const = 0;
};

// A table of files held in memory, such as EmbeddedAssets().
class TableTree final : public AssetTree {
 public:
  explicit TableTree(std::span<const EmbeddedAsset> assets);
  std::optional<std::expected<std::string, std::string>> Read(std::string_view path) const override;

 private:
  std::map<std::string_view, std::string_view, std::less<>> files_;
};

// A folder on disk, for serving a freshly built tree without rebuilding the host.
class DirectoryTree final : public AssetTree {
 public:
  explicit DirectoryTree(std::filesystem::path root);
  std::optional<std::expected<std::string, std::string>> Read(std::string_view path) const override;

 private:
  std::filesystem::path root_;
};

// The tree compiled into this executable.
const AssetTree& EmbeddedPageTree();

// Turns a request target ("/a/b%20c.js?x=1") into the relative path of the file it names: decoded and
// normalised once, a trailing "/" naming that folder's index.html. Nothing for a path that could reach
// outside the tree: "..", an encoded "/", a backslash, a NUL byte, a bad escape, a ":".
std::optional<std::string> NormaliseRequestPath(std::string_view target);

// The content type from the file name and, for names that do not tell, the first bytes.
std::string ContentTypeFor(std::string_view path, std::string_view bytes);

// Inserts <script>`script`</script> at the start of the document head: after the opening <head> tag,
// else after the opening <html> tag, else at the very start. Runs before any script of the page.
std::string InsertHeadScript(std::string_view html, std::string_view script);

// Serves a page tree. GET only (405 otherwise), 404 for a missing file, 500 for one that cannot be
// read; the index page ("/" and any path ending in "/index.html") gets `headScript` (JavaScript
// source) inserted at the head, other files are served unchanged.
class AssetServer {
 public:
  // Serves the tree compiled into the executable.
  explicit AssetServer(std::string headScript);
  // `gzipCopies` holds gzip copies of some of the tree's files by the same paths (none when null).
  AssetServer(const AssetTree& tree, std::string headScript, const AssetTree* gzipCopies = nullptr);

  // `target` is the request's path as sent, query included or not, still percent-encoded. With
  // `acceptsGzip`, a file that has a gzip copy is answered with the copy as stored; the index page
  // never is (it carries the head script).
  AssetResponse Serve(std::string_view method, std::string_view target, bool acceptsGzip = false) const;

 private:
  const AssetTree& tree_;
  std::string headScript_;
  const AssetTree* gzipCopies_;
};

// Whether an Accept-Encoding value takes gzip: listed (or "*"), and not with q=0.
bool AcceptsGzip(std::string_view acceptEncoding);

}  // namespace orv::webhost
