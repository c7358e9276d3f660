#include "page_script.h"

#include <string_view>

#include <nlohmann/json.hpp>

// kPageScriptSource: page_script.js, embedded by the build.
#include "page_script_js.inc"

namespace orv::bridge {

namespace {

// JSON is valid JS; "</" is broken up ("<\/" means the same in JSON and JS) so that the text can sit
// inside a <script> element.
std::string ScriptSafe(const nlohmann::json& json) {
  auto literal = json.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(literal.size());
  for (std::size_t i = 0; i < literal.size(); ++i) {
    out += literal[i];
    if (literal[i] == '<' && i + 1 < literal.size() && literal[i + 1] == '/') out += '\\';
  }
  return out;
}

std::string JsString(std::string_view text) { return ScriptSafe(nlohmann::json(text)); }

}  // namespace

std::string WebKitTransport(std::string_view handlerName) {
  // The answer is the message's reply. A message the host cannot answer is replied to with undefined,
  // which never settles its call. Events come as scripts the host runs in the page.
  return "((handler) => ({ask: (m) => handler.postMessage(m), listen: () => {}}))(window.webkit.messageHandlers[" +
         JsString(handlerName) + "])";
}

std::string WebView2Transport() {
  // Answers and events arrive as web messages posted as JSON, so they come already parsed.
  return "((webview) => {\n"
         "  webview.addEventListener('message', (e) => window.__orvBridge.answer(e.data));\n"
         "  return {send: (m) => webview.postMessage(m), listen: () => {}};\n"
         "})(window.chrome.webview)";
}

std::string HttpTransport(std::string_view token) {
  // The answer is the response's body; refusals (403, 503) carry an error too, and a failed request
  // becomes one. Events: one stream of "data: <event>" blocks, read with fetch so that the token goes
  // in a header.
  const std::string headerToken = JsString(token);
  return "{\n"
         "  ask: (m) =>\n"
         "    fetch('/bridge/call', {method: 'POST', headers: {'Content-Type': 'application/json', "
         "'X-Bridge-Token': " +
         headerToken +
         "}, body: m})\n"
         "      .then((r) => r.json()).catch((e) => ({error: String(e)})),\n"
         "  listen: () => {\n"
         "    fetch('/bridge/events', {headers: {'X-Bridge-Token': " +
         headerToken +
         "}}).then(async (r) => {\n"
         "      if (!r.ok || !r.body) return;\n"
         "      const reader = r.body.pipeThrough(new TextDecoderStream()).getReader();\n"
         "      let buffer = '';\n"
         "      for (;;) {\n"
         "        const {value, done} = await reader.read();\n"
         "        if (done) return;\n"
         "        buffer += value;\n"
         "        for (let end = buffer.indexOf('\\n\\n'); end >= 0; end = buffer.indexOf('\\n\\n')) {\n"
         "          for (const line of buffer.slice(0, end).split('\\n'))\n"
         "            if (line.startsWith('data: ')) window.__orvBridge.answer(line.slice(6));\n"
         "          buffer = buffer.slice(end + 2);\n"
         "        }\n"
         "      }\n"
         "    }).catch(() => {});\n"
         "  },\n"
         "}";
}

std::string PageScript(const Registry& registry, std::string_view transport) {
  auto names = nlohmann::json::array();
  for (const auto& [name, method] : registry.methods()) names.push_back(name);
  std::string script(kPageScriptSource);
  // The source's header comment (up to its globals line) is for its readers, not for every page load.
  if (const auto end = script.find("*/\n"); end != std::string::npos) script.erase(0, end + 3);
  const auto replace = [&script](std::string_view placeholder, const std::string& with) {
    const auto at = script.find(placeholder);
    if (at != std::string::npos) script.replace(at, placeholder.size(), with);
  };
  replace("ORV_TRANSPORT", std::string(transport));
  replace("ORV_METHODS", ScriptSafe(names));
  return script;
}

}  // namespace orv::bridge
