#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/states.h"
#include "lib/records.h"
#include "mcp/records.h"
#include "platform/events.h"

namespace zanfo {
namespace platform {
class Application;
}

// The desktop set-up step, run once the loop is ready: the editor-language
// choice, the live channel's host, the offline copy, connectivity, the menu's
// events, the recent documents, the news of a new version, the received PDFs,
// the update check, then the first window from the launch arguments (the
// process's, program path first), or for a start at login the menu-bar item
// alone (or the exit when the program is not to stay in the background).
std::expected<void, std::string> setup_app(platform::Application& app, bool background_start,
                                           const std::vector<std::string>& args);

// recenti.json and ultima-versione.txt in the application data folder.
std::optional<std::filesystem::path> recents_path(const platform::Application& app);
std::optional<std::filesystem::path> last_version_path(const platform::Application& app);

// recenti.json at start-up: an array of {kind, id, name} records (or
// [kind, id, name] arrays), kind "local" or "zanfo"; anything else gives an
// empty list. The first ten are kept, then local entries whose file is gone
// are dropped.
std::vector<RecentDocument> parse_recents(std::string_view text);

// The received-PDF preferences in effect: ricevuti.json's, or the defaults.
ReceivedPrefs load_received_prefs_or_default(platform::Application& app);
// Their flags and folders into ReceivedPdfs, the menu-bar icon, the login agent.
void apply_received_prefs(platform::Application& app, const ReceivedPrefs& prefs);

// The document the user looks at, for the live channel: the last focused
// (else the highest-numbered) editor window when its page holds a document.
std::optional<mcp::CurrentDoc> current_veverid_document(const platform::Application& app);
// Tells every editor window that the offline copy holds a newer editor.
void notify_cache_update(platform::Application& app);

// The desktop run-event handler.
void on_run_event(platform::Application& app, platform::RunEvent& ev);

}  // namespace zanfo
