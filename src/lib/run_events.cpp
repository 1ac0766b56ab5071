/*
 * Turns the application's run events into window actions and keeps the logout hold in step with
 * unsaved work. Files and editor links handed over open or show editor windows, and a reopen shows
 * one when none is left. An exit request may be refused, either to close the windows first or to
 * stay in the background; otherwise the window geometry is saved. The final exit removes the
 * preview folder and the run settings. The unsaved marks come from the menu entries, read under
 * their lock.
 */
#include "lib/run_events.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>

#include "context/config.h"
#include "context/url.h"
#include "i18n/language.h"
#include "lib/documents.h"
#include "menu/app_menu.h"
#include "util/text.h"
#include "lib/editor_windows.h"
#include "lib/geometry.h"
#include "lib/launch_args.h"
#include "lib/setup.h"
#include "lib/states.h"
#include "lib/windows.h"
#include "menu/states.h"
#include "platform/application.h"
#include "platform/system.h"
#include "util/paths.h"

namespace zanfo {

std::filesystem::path preview_temp_dir() {
  // In the private folder: a shared temporary folder would let another user
  // make it first. Empty when there is no private folder.
  auto base = platform::private_temp_dir();
  if (!base) return {};
  return *base / fmt::format("zanfo-desktop-{}", ::getpid());
}

namespace {

// False when no menu state is managed, so an exit is then not held up.
bool any_unsaved(platform::Application& app) {
  auto menus = app.state<Menus>();
  if (!menus) return false;
  std::lock_guard l(menus->mu);
  for (const auto& [label, entry] : menus->windows)
    if (entry.is_dirty) return true;
  return false;
}

constexpr i18n::Texts UNSAVED_REASON = {"Modifiche non salvate in {}", "Unsaved changes in {}",
                                        "Modifications non enregistrées dans {}", "Nicht gespeicherte Änderungen in {}",
                                        "Cambios sin guardar en {}"};

// The name the user knows a window's document by: its file, else the
// window's title.
std::string document_name(platform::Application& app, const std::string& label) {
  if (auto documents = app.state<Documents>()) {
    WindowDoc doc = window_doc(*documents, label);
    // The current path wins over the path the window was opened with.
    if (auto path = doc.current_path ? doc.current_path : doc.open_path) return file_display_name(*path);
  }
  if (auto w = app.get_window(label)) {
    std::string title = menu::strip_title_prefix(w->title());
    if (!title.empty()) return title;
  }
  return "Zanfo PDF";
}

// The last focused editor window gives the geometry, else the last of the list, which is not empty
// here. The freeze flag is set only after the save, and not at all without a window.
void exit_geometry(platform::Application& app) {
  auto list = editor_windows(app);
  if (list.empty()) return;
  std::string label = last_focused_editor_window(app).value_or(list.back().label);
  save_window_geometry(app, label);
  if (auto placements = app.state<WindowPlacements>()) placements->exit_frozen.store(true);
}

// Only a request without an exit code can be refused. One that carries a code skips both checks
// and goes straight to saving the geometry.
void exit_requested(platform::Application& app, platform::RunEvent& ev) {
  if (!ev.code) {
    if (any_unsaved(app)) {
      ev.prevent_exit = true;
      // The user asked to quit: once the windows are closed the program ends
      // instead of staying in the background.
      QUITTING.store(true);
      for (const auto& e : editor_windows(app))
        if (auto w = app.get_window(e.label)) w->close();
      return;
    }
    if (editor_windows(app).empty() && stay_in_background(app)) {
      ev.prevent_exit = true;
      app.set_activation_policy(platform::ActivationPolicy::Accessory);
      return;
    }
  }
  exit_geometry(app);
}

}  // namespace

// Dirty labels are gathered under the menus' lock and named after it is released, so no window or
// document lookup runs with it held. Only labels that still belong to an editor window count. With
// a.pdf and b.pdf unsaved, the English reason reads "Unsaved changes in a.pdf, b.pdf".
void update_logout_inhibit(platform::Application& app) {
  std::vector<std::string> names;
  if (auto menus = app.state<Menus>()) {
    std::vector<std::string> dirty;
    {
      std::lock_guard l(menus->mu);
      for (const auto& [label, entry] : menus->windows)
        if (entry.is_dirty) dirty.push_back(label);
    }
    for (const auto& e : editor_windows(app))
      if (std::find(dirty.begin(), dirty.end(), e.label) != dirty.end()) names.push_back(document_name(app, e.label));
  }
  if (names.empty()) return app.set_logout_inhibit(std::nullopt);
  std::string listed;
  for (const auto& name : names) listed += (listed.empty() ? "" : ", ") + name;
  std::string reason = util::replace_all(std::string(i18n::pick(UNSAVED_REASON)), "{}", listed);
  // An unchanged reason keeps the hold already in place instead of taking it anew.
  if (app.logout_inhibit() && app.logout_inhibit()->reason == reason) return;
  app.set_logout_inhibit(platform::LogoutInhibit{context::BUNDLE_IDENTIFIER, std::move(reason)});
}

std::optional<std::string> opened_file_path(std::string_view url) {
  if (url.starts_with('/')) return std::string(url);
  auto u = context::parse_web_url(url);
  // Only file URLs name files: a link of another scheme with a path of its
  // own ("zanfo-pdf:/editor") is no document.
  if (!u || u->scheme != "file") return std::nullopt;
  if (u->host && !u->host->empty()) return u->path;
  std::string path = context::percent_decode(u->path);
  // A NUL would cut the path short at the system call.
  if (util::holds_nul(path)) return std::nullopt;
  return path;
}

void opened(platform::Application& app, const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    // The path test comes first, so the link test sees only what names no file. An entry that is
    // neither is dropped.
    if (auto path = opened_file_path(url)) {
      (void)open_editor_window(app, *path);
    } else if (classify_deep_link(url)) {
      show_editor_window(app);
    }
  }
}

void on_run_event(platform::Application& app, platform::RunEvent& ev) {
  switch (ev.kind) {
    case platform::RunEventKind::Opened:
      opened(app, ev.urls);
      break;
    case platform::RunEventKind::Reopen:
      if (editor_windows(app).empty()) show_editor_window(app);
      break;
    case platform::RunEventKind::ExitRequested:
      exit_requested(app, ev);
      break;
    case platform::RunEventKind::Exit: {
      std::error_code ec;
      // The empty path is skipped, and the error code overload keeps a failed removal from
      // throwing during the exit.
      if (auto dir = preview_temp_dir(); !dir.empty()) std::filesystem::remove_all(dir, ec);
      platform::remove_run_settings();
      break;
    }
    default:
      break;
  }
}

}  // namespace zanfo
