/*
 * Routes a chosen menu item to the code that carries it out. on_menu_event picks the editor window
 * for a menu event, run_menu_command takes the window and id from a page's request, and both end
 * in handle_menu_command. That function tries its rules in a fixed order, and the first one that
 * claims the id ends the search; what none claims goes to the page. Shared state is copied out
 * under its mutex and the mutex released before a window, dialog or hook is called.
 */
#include "menu/menu_commands.h"

#include <sys/stat.h>

#include <fmt/format.h>


#include "commands/args.h"
#include "commands/states.h"
#include "lib/documents.h"
#include "lib/editor_windows.h"
#include "lib/hooks.h"
#include "lib/launch_args.h"
#include "lib/page_commands.h"
#include "lib/states.h"
#include "lib/windows.h"
#include "menu/app_menu.h"
#include "menu/aux_windows.h"
#include "menu/menu_dialogs.h"
#include "menu/states.h"
#include "platform/application.h"
#include "platform/runtime.h"
#include "updates/states.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"
#include "util/paths.h"

namespace zanfo::menu {

using platform::Application;

namespace {

// Paired by position with EDIT_ACTIONS: index 3, edit.copy, goes with EditAction::Copy. Both lists
// must keep the same order and length.
constexpr std::string_view EDIT_IDS[] = {"edit.undo", "edit.redo", "edit.cut", "edit.copy", "edit.paste"};
constexpr platform::EditAction EDIT_ACTIONS[] = {platform::EditAction::Undo, platform::EditAction::Redo,
                                                 platform::EditAction::Cut, platform::EditAction::Copy,
                                                 platform::EditAction::Paste};

// The sign-in flag and the text-focus flag of the window's entry.
struct EntryFlags {
  SignIn sign_in = SignIn::Unknown;
  bool text_focus = false;
};

std::optional<EntryFlags> entry_flags(Application& app, const std::string& label) {
  auto menus = app.state<Menus>();
  if (!menus) return std::nullopt;
  std::lock_guard l(menus->mu);
  auto it = menus->windows.find(label);
  if (it == menus->windows.end()) return std::nullopt;
  return EntryFlags{it->second.sign_in, it->second.text_focus};
}

bool page_handles(Application& app, const std::string& id) {
  auto handled = app.state<HandledCommands>();
  if (!handled) return false;
  std::lock_guard l(handled->mu);
  return handled->ids.contains(id);
}

void eval_in(Application& app, const std::string& label, const std::string& script) {
  if (auto w = app.get_window(label)) w->eval(script);
}

void log_failure(std::string_view item, const std::expected<void, std::string>& r) {
  if (!r) util::log_menu_item_error(item, r.error());
}

// None when no build is recorded for the window; the About hook receives that absence as it is.
std::optional<std::string> loaded_build(Application& app, const std::string& label) {
  auto updates = app.state<Updates>();
  if (!updates) return std::nullopt;
  std::lock_guard l(updates->mu);
  auto it = updates->builds.loaded.find(label);
  if (it == updates->builds.loaded.end()) return std::nullopt;
  return it->second;
}

// The tail is a zero-based index into the list as it stands now, so "2" opens the third document.
// Text that is no number, or an index past the end because the list has shrunk, opens nothing.
void open_recent(Application& app, const std::string& label, std::string_view tail) {
  auto index = parse_recent_index(tail);
  if (!index) return;
  auto recents = app.state<Recents>();
  if (!recents) return;
  RecentDocument doc;
  {
    // The document is copied so that the lock is not held during the file check and the opening
    // below.
    std::lock_guard l(recents->mu);
    if (*index >= recents->list.size()) return;
    doc = recents->list[*index];
  }
  // For this kind the id goes to the page inside the command text; for the others it is a file
  // path.
  if (doc.kind == "zanfo") {
    send_page_command(app, label, "file.openZanfo:" + doc.id);
    return;
  }
  struct stat st {};
  auto path = util::checked_path(doc.id);
  if (!path || ::stat(path->c_str(), &st) != 0) {
    missing_recent(app, doc);
    return;
  }
  auto windows = editor_windows(app);
  // A label from run_menu_command need not name an editor window. In that case the document gets
  // an editor window of its own.
  bool open = std::any_of(windows.begin(), windows.end(), [&](const auto& w) { return w.label == label; });
  if (open)
    (void)open_document(app, label, doc.id);
  else
    (void)open_editor_window(app, doc.id);
}

// Answers true for each id it knows, even when the window is gone or a hook is unset and nothing
// happens. This keeps handle_menu_command from sending a native id on to the page.
bool native_id(Application& app, const std::string& label, const std::string& id) {
  auto window = app.get_window(label);
  if (id == "edit.find" || id == "view.back" || id == "view.forward") {
    std::string call = id == "edit.find" ? "find()" : id == "view.back" ? "back()" : "forward()";
    // The guard in the script makes it do nothing on a page that has not defined __zanfoNav.
    if (window) window->eval(fmt::format("window.__zanfoNav && window.__zanfoNav.{};", call));
  } else if (id == "view.goToPage") {
    if (window) window->eval(go_to_page_script());
  } else if (id == "window.quit") {
    quit_app(app);
  } else if (id == "help.update") {
    if (window) window->eval("window.location.reload();");
  } else if (id == "window.close") {
    if (window) window->close();
  } else if (id == "file.openLocal") {
    show_open_pdf_dialog(app, label);
  } else if (id == "file.openNew") {
    show_open_pdf_dialog(app, std::nullopt);
  } else if (id == "help.about") {
    auto hooks = app.state<Hooks>();
    if (hooks && hooks->open_about_window)
      log_failure("help.about",
                  hooks->open_about_window(app, loaded_build(app, label), editor_version_snapshot(app), label));
  } else if (id == "help.reset") {
    confirm_reset(app);
  } else if (id == "help.tutorials") {
    auto hooks = app.state<Hooks>();
    if (hooks && hooks->show_tutorials_window) log_failure("help.tutorials", hooks->show_tutorials_window(app));
  } else if (id == "edit.preferences") {
    log_failure("edit.preferences", show_preferences_window(app));
  } else if (id == "window.mcpConsole") {
    log_failure("window.mcpConsole", open_mcp_console(app));
  } else if (id == "help.support.tecnica" || id == "help.support.commerciale") {
    // The id's last part becomes the support type, so help.support.tecnica gives "tecnica". Type
    // and label are captured by value because the posted task can run after this call has
    // returned.
    std::string type = id.substr(std::string_view("help.support.").size());
    if (!app.post([&app, type, label] { open_support_window(app, type, label); }))
      util::log_menu_item_error(id, "event loop closed");
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::size_t> parse_recent_index(std::string_view tail) { return util::parse_decimal<std::size_t>(tail); }

// Capitalises ASCII letters and the two-byte UTF-8 letters that start with 0xC3, to agree with
// JavaScript's toUpperCase on the page's side. Other bytes pass through unchanged.
std::string upper_label(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 32);
    } else if (c == 0xC3 && i + 1 < text.size()) {
      // U+00C0..U+00FF: the small letters are 0x20 above the capitals.
      unsigned char n = static_cast<unsigned char>(text[++i]);
      if (n == 0x9F) {
        // The sharp s becomes two letters, as toUpperCase does.
        out += "SS";
      } else if (n >= 0xA0 && n <= 0xBE && n != 0xB7) {
        // For example é, C3 A9, becomes É, C3 89. The excluded 0xB7 is the division sign, which
        // the subtraction would turn into the multiplication sign.
        out += static_cast<char>(0xC3);
        out += static_cast<char>(n - 0x20);
      } else if (n == 0xBF) {
        // The capital of ÿ lies outside this block, at U+0178, so it needs its own bytes.
        out += "\xC5\xB8";  // Ÿ
      } else {
        out += static_cast<char>(0xC3);
        out += static_cast<char>(n);
      }
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string ribbon_tab_click_script(std::string_view label) {
  std::string plain;
  for (char c : label)
    if (c != '&') plain += c;
  // Capitals are needed because the script compares against upper-cased button text, and quoting
  // makes the label a string literal in that script.
  std::string wanted = quote_page_string(upper_label(util::trim(plain)));
  // The script clicks the first button whose whole trimmed text equals the label, and does nothing
  // when none does.
  return "(function () { var wanted = " + wanted +
         "; var buttons = document.querySelectorAll('button'); for (var i = 0; i < buttons.length; i++) { if "
         "((buttons[i].textContent || '').trim().toUpperCase() === wanted) { buttons[i].click(); return; } } })();";
}

void handle_menu_command(Application& app, const std::string& label, const std::string& id) {
  // 1. Opening documents needs a signed-in page.
  if (classify_menu_id(id)) {
    // Only a definite SignedOut stops the command. An Unknown state or a window without an entry
    // lets it through.
    if (auto f = entry_flags(app, label); f && f->sign_in == SignIn::SignedOut) return;
  }
  // 2. Edit actions go to the focused text field, else to the page.
  for (std::size_t i = 0; i < std::size(EDIT_IDS); ++i) {
    if (id != EDIT_IDS[i]) continue;
    auto f = entry_flags(app, label);
    if (f && f->text_focus) {
      if (auto w = app.get_window(label)) w->edit(EDIT_ACTIONS[i]);
    } else {
      send_page_command(app, label, id);
    }
    // Edit ids end here, so declaring one as handled by the page does not change its route.
    return;
  }
  // 3. Ids the page declared as its own.
  if (page_handles(app, id)) return send_page_command(app, label, id);
  // 4. Native ids.
  if (native_id(app, label, id)) return;
  // 5. Families.
  if (id.starts_with("window.focus.")) {
    (void)bring_forward(app, std::string_view(id).substr(std::string_view("window.focus.").size()));
    return;
  }
  // file.recent.empty carries no index, so it skips open_recent and falls to the last rule.
  if (id.starts_with("file.recent.") && id != "file.recent.empty")
    return open_recent(app, label, std::string_view(id).substr(std::string_view("file.recent.").size()));
  if (id.starts_with("view.tab.")) {
    for (const auto& row : ribbon_tab_items()) {
      if (row.id != id) continue;
      // The button can be found only by its visible text, so the label is taken in the current
      // language and without its "&" marker.
      if (app.get_window(label)) eval_in(app, label, ribbon_tab_click_script(i18n::strip_mnemonics(i18n::pick(row.label))));
      break;
    }
    // The page gets the id as well, whether or not a row or a button matched.
    return send_page_command(app, label, id);
  }
  // 6. Everything else is the page's.
  send_page_command(app, label, id);
}

void on_menu_event(Application& app, const platform::MenuEvent& ev) {
  std::optional<std::string> label;
  // The event's own window counts only if it is an editor that is still open. Otherwise
  // menu_target_window chooses, and with no editor window the event is dropped.
  if (is_editor_label(ev.window_label) && app.get_window(ev.window_label)) label = ev.window_label;
  if (!label) label = menu_target_window(app);
  if (!label) return;
  handle_menu_command(app, *label, ev.id);
}

void run_menu_command(Application& app, const platform::CommandRequest& req, const platform::Responder& r) {
  auto id = commands::string_arg(req, "id");
  if (!id) return r.reject(id.error());
  // Label and id are copied because the task may outlive req. The null answer means the command
  // was dispatched, not that it succeeded, since handle_menu_command returns no result.
  platform::runtime().spawn([&app, label = req.window_label, id = *id, r] {
    handle_menu_command(app, label, id);
    r.resolve(nullptr);
  });
}

}  // namespace zanfo::menu
