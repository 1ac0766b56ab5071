#pragma once
// The menu's dialogs: open a PDF, go to a page, a recent document that is
// gone, and the reset of the program's web data.
#include <optional>
#include <string>

#include "lib/records.h"
#include "platform/commands.h"

namespace zanfo {
namespace platform {
class Application;
}
}  // namespace zanfo

namespace zanfo::menu {

// With a label the chosen file opens for that window, else in a new one.
void show_open_pdf_dialog(platform::Application& app, const std::optional<std::string>& label);
void open_pdf_dialog_done(platform::Application& app, const std::optional<std::string>& label,
                          const std::optional<std::string>& file);

// The page's go-to-page prompt with its texts in the UI language.
std::string go_to_page_script();

// Drops every recent entry of the document, saves the list, rebuilds the
// menu and tells the user.
void missing_recent(platform::Application& app, const RecentDocument& doc);

// Asks the user, then resets when confirmed.
void confirm_reset(platform::Application& app);
// Empties the offline copy, then clears every editor window's web data and
// sends it to the editor address, in window order.
void reset_app_data(platform::Application& app, bool confirmed);

// Commands: open_pdf_dialog (the calling window) and request_reset.
void open_pdf_dialog(platform::Application& app, const platform::CommandRequest& req,
                     const platform::Responder& r);
void request_reset(platform::Application& app, const platform::CommandRequest& req, const platform::Responder& r);

}  // namespace zanfo::menu
