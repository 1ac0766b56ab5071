#include "lib/page_scripts.h"

#include "util/assets.h"

namespace zanfo {

// The init and host scripts are joined from their sections at build time and
// page_error_logger.js carries PAGE_LOG_SINK (cmake/page_scripts.cmake).
std::string_view editor_init_script() { return assets::asset("scripts/editor_init.js"); }
std::string_view live_host_script() { return assets::asset("scripts/live_host.js"); }
std::string_view page_error_logger_script() { return assets::asset("scripts/page_error_logger.js"); }

}  // namespace zanfo
