#pragma once

#include <string>
#include <string_view>

namespace orv::webhost {

// One answer of the asset server, whatever carries it (custom scheme, WebView2 interception, HTTP).
struct AssetResponse {
  int status = 200;
  std::string contentType;
  std::string body;
};

// Serves the page tree compiled into the executable. GET only (405 otherwise), 404 for a missing
// file, 500 for one that cannot be read; the index page ("/" and any path ending in "/index.html")
// gets `headScript` inserted at the head. Request paths are decoded and normalised once and can never
// reach outside the tree.
class AssetServer {
 public:
  explicit AssetServer(std::string headScript);
  AssetResponse Serve(std::string_view method, std::string_view path) const;

 private:
  std::string headScript_;
};

}  // namespace orv::webhost
