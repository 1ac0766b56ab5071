/*
 * Keeps what a page reports about itself in shared state objects and passes it on to the native
 * window and menu. A command first looks up its state and checks its arguments, rejecting on the
 * first problem, then writes under that state's mutex and answers. Menu reports go into the
 * window's MenuEntry, keyed by window label, and the apply_menu_state hook is called with that
 * entry. A full report also refreshes the logout inhibitor and may start a print that was waiting
 * for the document to load.
 */
#include "commands/menu_state.h"

#include <fmt/format.h>

#include "commands/args.h"
#include "commands/reply.h"
#include "commands/states.h"
#include "i18n/language.h"
#include "lib/hooks.h"
#include "lib/page_commands.h"
#include "lib/run_events.h"
#include "lib/settings.h"
#include "lib/states.h"
#include "mcp/live/host.h"
#include "menu/states.h"
#include "platform/application.h"
#include "util/text.h"

namespace zanfo::commands {

using platform::Application;
using platform::CommandRequest;
using platform::Responder;

namespace {

// Without Hooks or without the hook set this succeeds, so the entry is still kept when nothing is
// there to show it. The hook gets a reference into the Menus map, which is why callers hold
// menus->mu around the call.
std::expected<void, std::string> apply(Application& app, const std::string& label, MenuEntry& entry) {
  if (auto h = app.state<Hooks>(); h && h->apply_menu_state) return h->apply_menu_state(label, entry);
  return {};
}

// Shared end of set_menu_state and update_menu. The values stay stored even when the hook fails;
// the caller then gets the hook's error and a waiting print keeps its flag for a later report.
void store_menu_state(Application& app, const std::shared_ptr<Menus>& menus, const CommandRequest& req,
                      const MenuStateUpdate& u, const Responder& r) {
  std::expected<void, std::string> applied;
  {
    std::lock_guard l(menus->mu);
    MenuEntry& e = menus->windows[req.window_label];
    e.has_doc = u.has_doc;
    e.is_dirty = u.is_dirty;
    e.can_undo = u.can_undo;
    e.can_redo = u.can_redo;
    // A page that does not report these three gets them from has_doc. With a document open and no
    // can_cut, Cut is enabled; an explicit false disables it, and an explicit true holds even
    // without a document.
    e.can_cut = u.can_cut.value_or(u.has_doc);
    e.can_copy = u.can_copy.value_or(u.has_doc);
    e.can_paste = u.can_paste.value_or(u.has_doc);
    applied = apply(app, req.window_label, e);
  }
  // Runs before the error check because the entry has already changed, whether or not the hook
  // accepted it.
  update_logout_inhibit(app);
  if (!applied) return r.reject(applied.error());
  print_if_requested(app, req.window_label, u.has_doc);
  r.resolve(nullptr);
}

// Finds or creates the window's entry, lets `change` write it and applies it.
template <typename F>
void change_menu_entry(Application& app, const std::shared_ptr<Menus>& menus, const CommandRequest& req,
                       const Responder& r, F change) {
  std::expected<void, std::string> applied;
  {
    std::lock_guard l(menus->mu);
    MenuEntry& e = menus->windows[req.window_label];
    change(e);
    applied = apply(app, req.window_label, e);
  }
  answer(r, applied);
}

// On null the request has already been rejected, so the caller must return without answering
// again.
std::shared_ptr<Menus> menus_of(Application& app, const CommandRequest& req, const Responder& r) {
  auto menus = app.state<Menus>();
  if (!menus) r.reject(state_not_managed_text("menus", req.name));
  return menus;
}

// In the order Italian, English, French, German, Spanish. The leading space and dash are part of
// the text, so it is appended to a title as it stands.
constexpr i18n::Texts ASSISTANT_SUFFIX = {" – Assistente", " – Assistant", " – Assistant", " – Assistent",
                                          " – Asistente"};

}  // namespace

std::expected<MenuStateUpdate, std::string> menu_state_update_from_json(const Json& value) {
  if (!value.is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected struct MenuStateUpdate", found_type(value)));
  MenuStateUpdate u;
  // Null counts as absent only for an optional field. A required field set to null goes on to the
  // type check and fails there, not as a missing field. Keys that are not asked for are ignored.
  auto read = [&](const char* key, bool required, auto store) -> std::expected<void, std::string> {
    auto it = value.find(key);
    if (it == value.end() || (!required && it->is_null())) {
      if (required) return std::unexpected(fmt::format("missing field `{}`", key));
      return {};
    }
    if (!it->is_boolean()) return std::unexpected(fmt::format("invalid type: {}, expected a boolean", found_type(*it)));
    store(it->get<bool>());
    return {};
  };
  // The braced list runs all seven reads, left to right, before the loop looks at any result, so
  // the first error in this order is the one reported. For {"is_dirty": 1} that is the missing
  // has_doc, not the wrong type of is_dirty.
  for (auto step : {read("has_doc", true, [&](bool b) { u.has_doc = b; }),
                    read("is_dirty", true, [&](bool b) { u.is_dirty = b; }),
                    read("can_undo", false, [&](bool b) { u.can_undo = b; }),
                    read("can_redo", false, [&](bool b) { u.can_redo = b; }),
                    read("can_cut", false, [&](bool b) { u.can_cut = b; }),
                    read("can_copy", false, [&](bool b) { u.can_copy = b; }),
                    read("can_paste", false, [&](bool b) { u.can_paste = b; })})
    if (!step) return std::unexpected(step.error());
  return u;
}

// A report without a document returns before the flag is touched, so the print waits until the
// page says the document is there. The flag is read and cleared under one lock, so two reports
// cannot both print, and the command is sent after the lock is released.
void print_if_requested(Application& app, const std::string& label, bool has_doc) {
  if (!has_doc) return;
  auto documents = app.state<Documents>();
  if (!documents) return;
  bool print = false;
  {
    std::lock_guard l(documents->mu);
    WindowDoc& doc = documents->windows[label];
    print = doc.print_on_load;
    doc.print_on_load = false;
  }
  if (print) send_page_command(app, label, "file.print");
}

std::string assistant_title_suffix() { return std::string(i18n::pick(ASSISTANT_SUFFIX)); }

// Safe to apply repeatedly: in English "a.pdf" becomes "a.pdf – Assistant", and that title comes
// back unchanged. Windows not listed in the host's opened set keep their title.
std::string assistant_window_title(Application& app, const std::string& label, const std::string& title) {
  auto host = app.state<mcp::live::Host>();
  if (!host) return title;
  {
    std::lock_guard l(host->opened_mu);
    if (!host->opened.contains(label)) return title;
  }
  std::string_view suffix = i18n::pick(ASSISTANT_SUFFIX);
  if (util::ends_with(title, suffix)) return title;
  return title + std::string(suffix);
}

void set_menu_state(Application& app, const CommandRequest& req, const Responder& r) {
  auto menus = menus_of(app, req, r);
  if (!menus) return;
  auto update = member(req, "update");
  if (req.is_raw() || !update) {
    auto missing = bool_arg(req, "update");  // the bytes-payload or missing-key text
    return r.reject(missing.error());
  }
  auto u = menu_state_update_from_json(*update);
  if (!u) return r.reject(invalid_args(req, "update", u.error()));
  store_menu_state(app, menus, req, *u, r);
}

// Takes the same state as set_menu_state, but as separate camelCase arguments, and here canUndo
// and canRedo are required. Nothing is stored until all seven have been read.
void update_menu(Application& app, const CommandRequest& req, const Responder& r) {
  auto menus = menus_of(app, req, r);
  if (!menus) return;
  MenuStateUpdate u;
  auto has_doc = bool_arg(req, "hasDoc");
  if (!has_doc) return r.reject(has_doc.error());
  auto is_dirty = bool_arg(req, "isDirty");
  if (!is_dirty) return r.reject(is_dirty.error());
  auto can_undo = bool_arg(req, "canUndo");
  if (!can_undo) return r.reject(can_undo.error());
  auto can_redo = bool_arg(req, "canRedo");
  if (!can_redo) return r.reject(can_redo.error());
  auto can_cut = opt_bool_arg(req, "canCut");
  if (!can_cut) return r.reject(can_cut.error());
  auto can_copy = opt_bool_arg(req, "canCopy");
  if (!can_copy) return r.reject(can_copy.error());
  auto can_paste = opt_bool_arg(req, "canPaste");
  if (!can_paste) return r.reject(can_paste.error());
  // Filled by position, so this order must match the fields of MenuStateUpdate; two swapped bools
  // would still compile.
  u = {*has_doc, *is_dirty, *can_undo, *can_redo, *can_cut, *can_copy, *can_paste};
  store_menu_state(app, menus, req, u, r);
}

// The guard is one flag in the shared state, not one for each window, so the last call decides.
void set_close_guard(Application& app, const CommandRequest& req, const Responder& r) {
  auto enabled = bool_arg(req, "enabled");
  if (!enabled) return r.reject(enabled.error());
  auto close = app.state<WindowCloseState>();
  if (!close) return r.reject(state_not_managed_text("closeState", req.name));
  std::lock_guard l(close->guard_mu);
  close->guard = *enabled;
  r.resolve(nullptr);
}

void close_window(Application& app, const CommandRequest& req, const Responder& r) {
  auto close = app.state<WindowCloseState>();
  if (!close) return r.reject(state_not_managed_text("closeState", req.name));
  auto window = app.get_window(req.window_label);
  if (!window) return r.reject("current webview is not a WebviewWindow");
  {
    // The label is entered before close() and the lock released, so code that runs during the
    // close can take passing_mu and find it. Looking up the window first keeps a failed call from
    // leaving a label behind.
    std::lock_guard l(close->passing_mu);
    close->passing.insert(req.window_label);
  }
  window->close();
  r.resolve(nullptr);
}

void set_handled_commands(Application& app, const CommandRequest& req, const Responder& r) {
  auto ids = string_list_arg(req, "ids");
  if (!ids) return r.reject(ids.error());
  auto handled = app.state<HandledCommands>();
  if (!handled) return r.reject(state_not_managed_text("handled", req.name));
  std::lock_guard l(handled->mu);
  // Replaces the whole set: ids missing from the new list are dropped, duplicates collapse and an
  // empty list clears it.
  handled->ids = std::unordered_set<std::string>(ids->begin(), ids->end());
  r.resolve(nullptr);
}

void set_signed_in(Application& app, const CommandRequest& req, const Responder& r) {
  auto menus = menus_of(app, req, r);
  if (!menus) return;
  auto signed_in = bool_arg(req, "signedIn");
  if (!signed_in) return r.reject(signed_in.error());
  change_menu_entry(app, menus, req, r,
                    [&](MenuEntry& e) { e.sign_in = *signed_in ? SignIn::SignedIn : SignIn::SignedOut; });
}

void set_text_focus(Application& app, const CommandRequest& req, const Responder& r) {
  auto menus = menus_of(app, req, r);
  if (!menus) return;
  auto focused = bool_arg(req, "focused");
  if (!focused) return r.reject(focused.error());
  change_menu_entry(app, menus, req, r, [&](MenuEntry& e) { e.text_focus = *focused; });
}

// A side that is not given is passed on as empty rather than as false, while save must be given.
void report_panels(Application& app, const CommandRequest& req, const Responder& r) {
  auto menus = menus_of(app, req, r);
  if (!menus) return;
  auto left = opt_bool_arg(req, "left");
  if (!left) return r.reject(left.error());
  auto right = opt_bool_arg(req, "right");
  if (!right) return r.reject(right.error());
  auto save = bool_arg(req, "save");
  if (!save) return r.reject(save.error());
  answer(r, save_panel_prefs(app, req.window_label, *menus, *left, *right, *save));
}

void report_to_shell(Application& app, const CommandRequest& req, const Responder& r) {
  auto replies = app.state<PageReplies>();
  if (!replies) return r.reject(state_not_managed_text("replies", req.name));
  auto key = string_arg(req, "key");
  if (!key) return r.reject(key.error());
  auto value = opt_string_arg(req, "value");
  if (!value) return r.reject(value.error());
  std::lock_guard l(replies->mu);
  // Keyed by window and key together, so two windows can report the same key without clashing. A
  // newer report replaces the older one, and one without a value is still recorded.
  replies->replies[{req.window_label, *key}] = *value;
  r.resolve(nullptr);
}

void set_window_title(Application& app, const CommandRequest& req, const Responder& r) {
  auto title = string_arg(req, "title");
  if (!title) return r.reject(title.error());
  auto window = app.get_window(req.window_label);
  if (!window) return r.reject("current webview is not a WebviewWindow");
  window->set_title(assistant_window_title(app, req.window_label, *title));
  // Comes after set_title, so a rebuild that reads window titles sees the new one.
  rebuild_menu(app);
  r.resolve(nullptr);
}

}  // namespace zanfo::commands
