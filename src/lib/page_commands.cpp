/*
 * Builds the JavaScript that reaches an editor page as custom events, and runs commands in a
 * window through eval. Command ids pass through quote_page_string, so quotes or line breaks in
 * them cannot end the literal early. request_print either sends the print command at once or
 * leaves a mark in Documents.
 */
#include "lib/page_commands.h"

#include <fmt/format.h>

#include "lib/documents.h"
#include "lib/states.h"
#include "lib/unicode.h"
#include "menu/states.h"
#include "platform/application.h"
#include "util/utf8.h"

namespace zanfo {

std::string quote_page_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t cp = util::next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    // NUL included: "\0" before a digit would read as an octal escape.
    if (!is_printable(cp) || is_grapheme_extend(cp)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else if (cp == 0xFFFD && text.substr(start, i - start) != "\xEF\xBF\xBD") {
      out += "\xEF\xBF\xBD";  // a byte that is not UTF-8
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

std::string page_command_script(std::string_view id) {
  return fmt::format("window.dispatchEvent(new CustomEvent('zanfo-desktop-command', {{ detail: {} }}));",
                     quote_page_string(id));
}

// detail goes in unquoted, so the caller must pass a complete JavaScript expression.
std::string update_available_script(std::string_view detail) {
  return fmt::format("window.dispatchEvent(new CustomEvent({}, {{ detail: {} }}));",
                     quote_page_string("zanfo-desktop-update-available"), detail);
}

void send_page_command(platform::Application& app, const std::string& label, std::string_view id) {
  auto w = app.get_window(label);
  if (!w) return;
  w->eval(page_command_script(id));
}

bool window_has_document(const platform::Application& app, const std::string& label) {
  auto menus = app.state<Menus>();
  if (!menus) return false;
  std::lock_guard l(menus->mu);
  auto it = menus->windows.find(label);
  return it != menus->windows.end() && it->second.has_doc;
}

void request_print(platform::Application& app, const std::string& label) {
  auto documents = app.state<Documents>();
  if (!documents) return;
  WindowDoc doc = window_doc(*documents, label);
  // Printing at once needs both paths present and equal, and the menu state reporting a document;
  // any other case waits for the load.
  if (doc.open_path && doc.current_path && *doc.open_path == *doc.current_path && window_has_document(app, label)) {
    send_page_command(app, label, "file.print");
    return;
  }
  std::lock_guard l(documents->mu);
  // The index creates the label's entry when there is none yet, so the request is kept for a
  // window not recorded so far.
  documents->windows[label].print_on_load = true;
}

}  // namespace zanfo
