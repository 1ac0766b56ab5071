#pragma once
// The received-PDF preferences (ricevuti.json), putting them in effect, the
// login agent (an XDG autostart entry) and the four commands that change them.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/states.h"
#include "commands/table.h"

namespace zanfo::commands {

namespace fs = std::filesystem;

std::optional<fs::path> received_prefs_path(const platform::Application& app);
// The file's text as preferences; the defaults for anything it refuses.
ReceivedPrefs parse_received_prefs(std::string_view text);
ReceivedPrefs load_received_prefs(const fs::path& path);
// The application's file, or the defaults when it has no data folder.
ReceivedPrefs load_app_received_prefs(platform::Application& app);
// The pretty text; fails for a folder that is not UTF-8.
std::expected<std::string, std::string> received_prefs_text(const ReceivedPrefs& prefs);
std::expected<void, std::string> save_received_prefs(const fs::path& path, const ReceivedPrefs& prefs);
// The saved list, or the Downloads folder when none is saved.
std::vector<std::string> effective_received_folders(const ReceivedPrefs& prefs);

// State flags and folders, the menu-bar icon, then the login agent (queued).
void apply_received_prefs(platform::Application& app, const ReceivedPrefs& prefs);

// "<id>.desktop", the program's desktop file.
std::string app_desktop_id();

// ${XDG_CONFIG_HOME:-~/.config}/autostart/<id>.avviso.desktop; none without HOME.
std::optional<fs::path> login_agent_file();
std::string login_agent_entry(std::string_view exe);
// Written when enabled and the program runs installed, removed when disabled.
void set_login_agent(bool enabled);
// The same for a given file and executable (none: unknown).
void set_login_agent_at(bool enabled, const fs::path& file, const std::optional<fs::path>& exe, bool installed);
// Whether the running program is installed: its desktop file is in the
// applications folders and it does not run from a build tree.
bool running_installed();
// The login-agent jobs run one after another, in apply order, on one worker.
// Waits until every job queued so far has run.
void wait_login_agent_jobs();

void set_received_pdf_notify(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void set_received_background(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void received_add_folder(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void received_remove_folder(platform::Application&, const platform::CommandRequest&, const platform::Responder&);

}  // namespace zanfo::commands
