#pragma once
// The one dispatcher of menu ids: menu events, accelerators and the page's
// run_menu_command all end in handle_menu_command.
#include <optional>
#include <string>
#include <string_view>

#include "platform/commands.h"

namespace zanfo {
namespace platform {
class Application;
struct MenuEvent;
}  // namespace platform
}  // namespace zanfo

namespace zanfo::menu {

void handle_menu_command(platform::Application& app, const std::string& label, const std::string& id);

// The menu's listener: the window whose menu bar it was, when it is an open
// editor window (Linux has a menu bar per window), else the menu target.
void on_menu_event(platform::Application& app, const platform::MenuEvent& ev);

// Command run_menu_command {id}: runs the id for the calling window on the
// async runtime; answers null.
void run_menu_command(platform::Application& app, const platform::CommandRequest& req,
                      const platform::Responder& r);

// The index after "file.recent.": an optional "+", then digits, no overflow.
std::optional<std::size_t> parse_recent_index(std::string_view tail);

// The script that clicks the page's ribbon tab whose text is the label.
std::string ribbon_tab_click_script(std::string_view label);
// Upper case of the tab labels (ASCII and Latin-1 letters, "ß" as "SS").
std::string upper_label(std::string_view text);

}  // namespace zanfo::menu
