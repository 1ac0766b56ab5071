#pragma once
#include <string_view>

namespace zanfo {

// The scripts injected into every editor page, embedded in the executable.
std::string_view editor_init_script();
std::string_view live_host_script();
// Injected as well when ZANFO_HTTPS_LOG is present; empty until it exists.
std::string_view page_error_logger_script();

}  // namespace zanfo
