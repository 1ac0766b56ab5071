/*
 * Opens editor windows and decides where they go. open_editor_window returns the window already
 * showing the requested file, or else chooses a geometry, creates the window on the start page,
 * places it and only then queues the document. The first window may take the geometry saved by an
 * earlier run; further ones are offset from the last focused editor window. Placements are shared
 * through WindowPlacements under geometry_mu, so each placed window can be the source for the
 * next.
 */
#include "lib/editor_windows.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "context/url.h"
#include "lib/documents.h"
#include "lib/geometry.h"
#include "lib/hooks.h"
#include "lib/page_scripts.h"
#include "lib/settings.h"
#include "lib/states.h"
#include "lib/user_agent.h"
#include "lib/windows.h"
#include "platform/application.h"
#include "platform/runtime.h"
#include "rete/editor_address.h"
#include "util/files.h"

namespace zanfo {

namespace {

// The title strip that must stay reachable on some work area.
constexpr std::int64_t TITLE_STRIP_HEIGHT = 32;
// A window narrower than this fails the test wherever it stands.
constexpr std::int64_t TITLE_STRIP_MIN_WIDTH = 120;

// Sizes are unsigned, so a plain subtraction could wrap to a huge window; here 100 - 148 gives 0.
std::uint32_t sub_floor0(std::int64_t a, std::int64_t b) {
  std::int64_t d = a - b;
  if (d <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(d, std::numeric_limits<std::uint32_t>::max()));
}

std::int32_t sat_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

bool title_strip_visible(const Rect& r, const std::vector<Rect>& areas) {
  // The sums are made in 64 bits, because a position plus a width can exceed the 32-bit range.
  const std::int64_t left = r.x, top = r.y, right = std::int64_t{r.x} + r.width, bottom = top + TITLE_STRIP_HEIGHT;
  for (const auto& a : areas) {
    std::int64_t w = std::min(std::int64_t{a.x} + a.width, right) - std::max<std::int64_t>(a.x, left);
    std::int64_t h = std::min(std::int64_t{a.y} + a.height, bottom) - std::max<std::int64_t>(a.y, top);
    // One area must hold the whole strip height and enough width by itself; overlaps with two
    // areas are not added. On an area from 0 to 1920, a window at x = 1850 and 400 wide overlaps
    // by 70 and fails; at x = 1700 it overlaps by 220 and passes.
    if (w >= TITLE_STRIP_MIN_WIDTH && h >= TITLE_STRIP_HEIGHT) return true;
  }
  return false;
}

std::optional<WindowGeometry> stored_geometry(platform::Application& app) {
  auto path = window_state_path(app);
  if (!path) return std::nullopt;
  auto text = util::read_settings_file(*path);
  if (!text) return std::nullopt;
  return parse_window_geometry(*text);
}

}  // namespace

bool leave_start_page(platform::Application& app, const std::string& label) {
  auto h = app.state<Hooks>();
  // False means that no choice was started and the window stays on its page.
  if (!h || !h->choose_start_page) return false;
  // No thread for the choice: straight to the editor.
  if (!platform::spawn_detached([&app, choose = h->choose_start_page, label] { choose(app, label); }))
    if (auto w = app.get_window(label)) w->navigate(rete::EDITOR_URL());
  return true;
}

std::int32_t cascade_step(double scale) {
  if (std::isnan(scale)) return 0;
  double k = std::round(CASCADE_STEP * scale);
  // Converting a double outside the range of the target integer is undefined, so the limits are
  // tested before the cast. NaN would pass both tests and is handled above.
  if (k >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (k <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(k);
}

// Shifts the source by k both ways; a window that would then cross the right or bottom edge
// restarts near the area's corner. With k = 30 and an area of 1920x1080 at 0,0, a 1400x900 window
// at 600,200 would end at 2030, so it goes to 30,30. Its size is capped at 1860x1020, which leaves
// k free on each side. The maximized flag is carried over.
WindowGeometry cascade_geometry(const WindowGeometry& source, std::int32_t k, const std::vector<Rect>& areas) {
  WindowGeometry n = source;
  n.bounds.x = sat_i32(std::int64_t{source.bounds.x} + k);
  n.bounds.y = sat_i32(std::int64_t{source.bounds.y} + k);
  auto m = clamp_to_monitors(n.bounds, areas);
  if (!m) return n;
  const std::int64_t right = std::int64_t{n.bounds.x} + n.bounds.width, bottom = std::int64_t{n.bounds.y} + n.bounds.height;
  if (right > std::int64_t{m->x} + m->width || bottom > std::int64_t{m->y} + m->height) {
    n.bounds.x = sat_i32(std::int64_t{m->x} + k);
    n.bounds.y = sat_i32(std::int64_t{m->y} + k);
    n.bounds.width = std::min(n.bounds.width, sub_floor0(m->width, 2 * std::int64_t{k}));
    n.bounds.height = std::min(n.bounds.height, sub_floor0(m->height, 2 * std::int64_t{k}));
  }
  return n;
}

// The position is kept and only the size is cut: 2560x1400 on a 1920x1080 area becomes 1920x1080.
// Without a result the caller opens a centred window of the default size.
std::optional<WindowGeometry> remembered_geometry(const WindowGeometry& stored, const std::vector<Rect>& areas) {
  if (stored.bounds.width == 0 || stored.bounds.height == 0) return std::nullopt;
  if (!title_strip_visible(stored.bounds, areas)) return std::nullopt;
  auto m = clamp_to_monitors(stored.bounds, areas);
  if (!m) return std::nullopt;
  WindowGeometry g = stored;
  g.bounds.width = std::min(stored.bounds.width, m->width);
  g.bounds.height = std::min(stored.bounds.height, m->height);
  return g;
}

std::optional<WindowGeometry> choose_window_geometry(platform::Application& app, const std::vector<Rect>& areas) {
  auto list = editor_windows(app);
  if (list.empty()) {
    if (!load_shell_prefs(app).rememberLayout) return std::nullopt;
    auto stored = stored_geometry(app);
    if (!stored) return std::nullopt;
    return remembered_geometry(*stored, areas);
  }
  std::string source_label = last_focused_editor_window(app).value_or(list.back().label);
  auto source = app.get_window(source_label);
  if (!source) return std::nullopt;
  std::optional<WindowGeometry> g;
  if (auto placements = app.state<WindowPlacements>()) {
    std::lock_guard l(placements->geometry_mu);
    // The record is preferred to measuring because it also carries the maximized flag; a measured
    // window counts as not maximized.
    if (auto it = placements->geometry.find(source_label); it != placements->geometry.end()) g = it->second;
  }
  if (!g) {
    auto pos = source->outer_position();
    auto size = source->outer_size();
    g = WindowGeometry{Rect{pos.x, pos.y, size.width, size.height}, false};
  }
  return cascade_geometry(*g, cascade_step(source->scale_factor()), areas);
}

std::expected<std::string, std::string> open_editor_window(platform::Application& app,
                                                           const std::optional<std::string>& path) {
  app.set_activation_policy(platform::ActivationPolicy::Regular);
  if (path) {
    if (auto shown = window_for_path(app, *path)) {
      focus_window(app, *shown);
      return *shown;
    }
  }
  auto areas = work_areas(app.monitors());
  auto geometry = choose_window_geometry(app, areas);

  // The atomic increment gives windows opened at the same time different labels. A number is used
  // up even when creation fails.
  std::uint64_t number = EDITOR_WINDOW_COUNTER.fetch_add(1);
  std::string label = std::string(EDITOR_LABEL_PREFIX) + std::to_string(number);
  if (!context::parse_url_view(START_PAGE_URL)) return std::unexpected(std::string("url avvio"));

  platform::WindowOptions opts;
  opts.label = label;
  opts.url = START_PAGE_URL;
  opts.title = EDITOR_WINDOW_TITLE;
  opts.user_agent = user_agent();
  opts.inner_size = platform::LogicalSize{1400, 900};
  opts.min_size = platform::LogicalSize{640, 480};
  opts.zoom_hotkeys = true;
  opts.init_scripts.emplace_back(editor_init_script());
  opts.init_scripts.emplace_back(live_host_script());
  opts.downloads = true;
  if (std::getenv("ZANFO_HTTPS_LOG")) opts.init_scripts.emplace_back(page_error_logger_script());
  // Presence alone counts: an empty ZANFO_NO_CACHE also turns interception off.
  opts.intercept = std::getenv("ZANFO_NO_CACHE") == nullptr;
  opts.centered = !geometry;

  auto built = app.create_window(opts);
  if (!built) return std::unexpected(built.error());
  auto& window = **built;

  if (geometry) {
    const Rect& b = geometry->bounds;
    window.set_position({b.x, b.y});
    window.set_size({b.width, b.height});
    // Where the size call leaves out the frame, shrink by the difference so
    // the outer size is the stored one.
    auto outer = window.outer_size();
    // Asked for 1400x900 and measuring 1400x928 outside, dh is 28 and the second call asks for
    // 1400x872. When the outer size already fits, both differences are 0.
    std::uint32_t dw = sub_floor0(outer.width, b.width), dh = sub_floor0(outer.height, b.height);
    if (dw != 0 || dh != 0) window.set_size({sub_floor0(b.width, dw), sub_floor0(b.height, dh)});
    // Maximizing follows the size calls, which would otherwise act on a maximized window.
    if (geometry->maximized) window.maximize();
    window.show();
    if (auto placements = app.state<WindowPlacements>()) {
      std::lock_guard l(placements->geometry_mu);
      // Stores the geometry asked for, ready as the source of the next window's cascade.
      placements->geometry[label] = *geometry;
    }
  } else {
    capture_window_geometry(app, window);
  }
  window.set_focus();

  auto h = app.state<Hooks>();
  // exchange reads and clears the flag in one step, so only one of several opening windows shows
  // the news.
  if (WHATS_NEW_PENDING.exchange(false) && h) {
    if (auto show = h->show_whats_new) platform::spawn_detached([&app, show, label] { show(app, label); });
  }
  (void)leave_start_page(app, label);
  // A failure here is ignored: the window stays open without the document and its label is still
  // returned.
  if (path) (void)queue_pdf(app, label, *path);
  rebuild_menu(app);
  return label;
}

}  // namespace zanfo
