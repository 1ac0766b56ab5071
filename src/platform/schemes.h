#pragma once
#include <functional>
#include <map>
#include <string>

namespace zanfo::platform {

struct SchemeRequest {
  std::string method = "GET";
  std::string url;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string window_label;
};

struct SchemeResponse {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
};

// Answers a request of a custom scheme synchronously, on the main thread.
using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

}  // namespace zanfo::platform
