#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zanfo {

// The per-process temporary folder: the temporary directory joined with
// "zanfo-desktop-{pid}". Not created here.
std::filesystem::path preview_temp_dir();

namespace platform {
class Application;
}

// The file a system hand-over names: an absolute path as it is, or a file
// URL (percent escapes decoded; with another host, its path as written).
// None for anything else, editor links included.
std::optional<std::string> opened_file_path(std::string_view url);
// Opens each file in an editor window and brings the editor forward for
// each editor link, in order.
void opened(platform::Application& app, const std::vector<std::string>& urls);

// The Linux form of refusing an exit while work is unsaved: while an editor
// window reports unsaved changes, the session holds a logout with a reason
// naming the documents; released when none is left. Run after each change
// of a window's unsaved mark, on the main thread.
void update_logout_inhibit(platform::Application& app);

// on_run_event is declared in lib/setup.h.

}  // namespace zanfo
