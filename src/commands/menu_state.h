#pragma once
// The page's menu state and the commands that steer its own window: close
// guard, handled menu ids, sign-in, text focus, panels, title, page answers.
#include <expected>
#include <string>

#include "commands/table.h"
#include "lib/records.h"

namespace zanfo::commands {

// The record of set_menu_state's `update`: has_doc and is_dirty required,
// can_undo and can_redo false when absent, the other three absent or null
// when not given.
std::expected<MenuStateUpdate, std::string> menu_state_update_from_json(const Json& value);

// Sends "file.print" once when the window's document was opened to be printed.
void print_if_requested(platform::Application& app, const std::string& label, bool has_doc);

// " – Assistant" in the UI language.
std::string assistant_title_suffix();
// The title with the assistant's suffix for a window opened for the assistant.
std::string assistant_window_title(platform::Application& app, const std::string& label, const std::string& title);

void set_menu_state(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void update_menu(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void set_close_guard(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void close_window(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void set_handled_commands(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void set_signed_in(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void set_text_focus(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void report_panels(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void report_to_shell(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void set_window_title(platform::Application&, const platform::CommandRequest&, const platform::Responder&);

}  // namespace zanfo::commands
