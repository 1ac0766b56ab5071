#pragma once
#include <string_view>

namespace zanfo {

// The scripts injected into every editor page, embedded in the executable.
std::string_view editor_init_script();
std::string_view live_host_script();
// Injected as well when ZANFO_HTTPS_LOG is present.
std::string_view page_error_logger_script();

// Where the page-error logger sends its reports: an https origin on a host
// under .invalid, which never resolves. The interception answers requests for
// PAGE_LOG_SINK + "/" itself and never lets them reach the network.
inline constexpr std::string_view PAGE_LOG_SINK = ZANFO_PAGE_LOG_SINK;

}  // namespace zanfo
