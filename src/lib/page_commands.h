#pragma once
// Page commands: the "zanfo-desktop-command" event with a menu id, dispatched
// on the page's window, and whether a window's page holds a document.
#include <string>
#include <string_view>

namespace zanfo {

namespace platform {
class Application;
}

// A double-quoted script string literal of the text: quote and backslash
// escaped, \t \r \n, NUL and every other control character, every character
// that is not printable and every combining mark as \u{hex}; the rest as is.
std::string quote_page_string(std::string_view text);

// window.dispatchEvent(new CustomEvent('zanfo-desktop-command', { detail: "<id>" }));
std::string page_command_script(std::string_view id);

// window.dispatchEvent(new CustomEvent("zanfo-desktop-update-available", { detail: <detail> }));
std::string update_available_script(std::string_view detail);

// Evaluates the event in the window's page; nothing when the window is not open.
void send_page_command(platform::Application& app, const std::string& label, std::string_view id);

// The has_doc flag the page last reported for the window; false when unknown.
bool window_has_document(const platform::Application& app, const std::string& label);

// A print request of the launch arguments: "file.print" at once when the page
// holds the window's queued document, else the print-on-load flag.
void request_print(platform::Application& app, const std::string& label);

}  // namespace zanfo
