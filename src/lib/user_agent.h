#pragma once
#include <string>

namespace zanfo {
// The user-agent text of every editor webview, built once per process.
const std::string& user_agent();
}  // namespace zanfo
