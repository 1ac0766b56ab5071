/*
 * Builds the About window, keeps it tied to its parent and uses it to show the news of a version.
 * Requests from other threads go through open_about_window, which posts build_about_window to the
 * main thread. PARENTS remembers which window to focus when About is destroyed: build_about_window
 * writes it and on_about_window_event takes it out, both under PARENTS_MU. fit_window_height
 * corrects the size after creation, and placing over the parent comes last because it needs the
 * final size.
 */
#include "about/window.h"

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include "context/config.h"
#include "i18n/language.h"
#include "lib/launch_args.h"
#include "lib/setup.h"
#include "lib/windows.h"
#include "platform/application.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace zanfo::about {

namespace {

constexpr i18n::Texts TITLE = {"Informazioni su Zanfo PDF", "About Zanfo PDF", "À propos d\u2019Zanfo PDF",
                               "Über Zanfo PDF", "Acerca de Zanfo PDF"};

// The parent of each application's About window, while it is open.
std::mutex PARENTS_MU;
std::map<const platform::Application*, std::string> PARENTS;

// An empty parent removes the entry, and removing one that does not exist does nothing.
void set_parent(const platform::Application& app, std::optional<std::string> parent) {
  std::lock_guard l(PARENTS_MU);
  if (parent)
    PARENTS[&app] = std::move(*parent);
  else
    PARENTS.erase(&app);
}

// Centres by outer sizes in physical pixels. A parent 1000 wide at x 200 and an About 560 wide
// give x = 200 + 220 = 420. With a parent 600 high and an About 720 high the offset is -60, so y
// is held at the parent's top to keep the title bar from rising above it; x has no such limit.
void place_over_parent(platform::Window& about, const platform::Window& parent) {
  platform::PhysicalPosition p = parent.outer_position();
  platform::PhysicalSize ps = parent.outer_size(), as = about.outer_size();
  auto half = [](std::int64_t outer, std::int64_t inner) { return (outer - inner) / 2; };  // toward zero
  std::int64_t x = p.x + half(ps.width, as.width);
  std::int64_t y = std::max<std::int64_t>(p.y + half(ps.height, as.height), p.y);
  about.set_position({static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)});
}

}  // namespace

// The first known value is preceded by "?" and later ones by "&", whichever values are absent. A
// value that is present but empty still counts as known and is written as "key=".
std::string about_address(const std::optional<std::string>& build, const EditorVersionInfo& version) {
  const std::pair<std::string_view, const std::optional<std::string>*> pairs[] = {
      {"build", &build},
      {"version", &version.version},
      {"radaee", &version.radaee},
      {"buildTime", &version.buildTime},
      {"buildId", &version.buildId},
  };
  std::string query;
  for (const auto& [key, value] : pairs) {
    if (!*value) continue;
    query += query.empty() ? '?' : '&';
    query += key;
    query += '=';
    query += util::form_encode(**value);
  }
  return std::string(ABOUT_PAGE) + query;
}

std::string about_title() { return std::string(i18n::pick(TITLE)); }

// The task runs after this call may have returned, so it owns its strings and version data; app is
// held by reference and must outlive it.
std::expected<void, std::string> open_about_window(platform::Application& app, std::optional<std::string> build,
                                                   const EditorVersionInfo& version,
                                                   std::optional<std::string> parent) {
  bool posted = app.post([&app, build = std::move(build), version, parent = std::move(parent)] {
    build_about_window(app, build, version, parent);
  });
  if (!posted) return std::unexpected(std::string("the event loop is closed"));
  return {};
}

void build_about_window(platform::Application& app, const std::optional<std::string>& build,
                        const EditorVersionInfo& version, const std::optional<std::string>& parent) {
  // One About window: the old one goes first (its parent is not focused).
  set_parent(app, std::nullopt);
  if (auto old = app.get_window(ABOUT_LABEL)) old->destroy();

  std::shared_ptr<platform::Window> parent_window;
  if (parent) parent_window = app.get_window(*parent);

  platform::WindowOptions opts;
  opts.label = std::string(ABOUT_LABEL);
  opts.url = about_address(build, version);
  opts.title = about_title();
  opts.inner_size = platform::LogicalSize{ABOUT_WIDTH, ABOUT_HEIGHT};
  opts.centered = true;
  opts.resizable = false;
  opts.minimizable = false;
  opts.maximizable = false;
  // A parent label that no longer leads to a window is ignored, and About opens centred with no
  // entry in PARENTS.
  if (parent_window) opts.parent = *parent;
  auto created = app.create_window(opts);
  if (!created) {
    util::log_menu_item_error("help.about", created.error());
    return;
  }
  platform::Window& w = **created;
  fit_window_height(w, ABOUT_WIDTH, ABOUT_HEIGHT);
  if (parent_window) {
    place_over_parent(w, *parent_window);
    // Recorded only after creation succeeded, so a failed window leaves no entry behind.
    set_parent(app, *parent);
  }
}

// The entry is moved out and erased under the lock, so each is used once; focus_window runs after
// the lock is released.
void on_about_window_event(platform::Application& app, const platform::WindowEvent& ev) {
  if (ev.label != ABOUT_LABEL || ev.kind != platform::WindowEventKind::Destroyed) return;
  std::optional<std::string> parent;
  {
    std::lock_guard l(PARENTS_MU);
    if (auto it = PARENTS.find(&app); it != PARENTS.end()) {
      parent = std::move(it->second);
      PARENTS.erase(it);
    }
  }
  if (parent) focus_window(app, *parent);
}

// On a monitor 768 pixels high at scale 1.25, usable is 614.4 - 40 = 574.4. A wanted height of 720
// is cut to 574.4, which becomes 718 physical pixels plus the frame, while 570 fits and changes
// nothing. Without a monitor or with a scale of zero or less the window keeps its size.
void fit_window_height(platform::Window& window, double width, double height) {
  auto monitor = window.current_monitor();
  if (!monitor || monitor->scale <= 0) return;
  double usable = monitor->size.height / monitor->scale - 40;
  if (!(height > usable && usable > 300)) return;
  // The layer sets outer sizes: add the frame around the wanted inner size.
  double scale = window.scale_factor() > 0 ? window.scale_factor() : 1.0;
  platform::PhysicalSize outer = window.outer_size(), inner = window.inner_size();
  std::uint32_t fw = outer.width > inner.width ? outer.width - inner.width : 0;
  std::uint32_t fh = outer.height > inner.height ? outer.height - inner.height : 0;
  window.set_size({static_cast<std::uint32_t>(std::lround(width * scale)) + fw,
                   static_cast<std::uint32_t>(std::lround(usable * scale)) + fh});
}

// Sleeps on the calling thread, so it must not run on the main one, which also has to build the
// window. A failed opening is logged and the version is still written.
void show_whats_new_after(platform::Application& app, const std::string& label, std::chrono::milliseconds wait) {
  std::this_thread::sleep_for(wait);
  if (auto opened = open_about_window(app, std::nullopt, editor_version_snapshot(app), label); !opened)
    util::log_menu_item_error("novita'", opened.error());
  // Recorded whatever happened: the news are not offered again for this version.
  if (auto path = last_version_path(app))
    if (util::create_dirs(path->parent_path())) (void)util::replace_settings_file(*path, context::VERSION);
}

void show_whats_new(platform::Application& app, const std::string& label) {
  show_whats_new_after(app, label, std::chrono::milliseconds(2500));
}

}  // namespace zanfo::about
