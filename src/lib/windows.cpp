/*
 * Picks the editor windows out of the application's windows by label, orders them by number, and
 * brings windows forward or asks them to close. The queries read the window list anew on each
 * call, so a result is a snapshot that can be outdated at once. Quitting sets the shared QUITTING
 * flag, which stay_in_background reads, before it closes anything.
 */
#include "lib/windows.h"

#include <algorithm>
#include <limits>

#include "commands/states.h"
#include "lib/states.h"
#include "platform/application.h"

namespace zanfo {

bool is_editor_label(std::string_view label) { return label.starts_with(EDITOR_LABEL_PREFIX); }

// "editor-12" gives 12 and "editor-+7" gives 7, while "editor-" and "editor-7a" give the largest
// value.
std::uint64_t editor_window_number(std::string_view label) {
  constexpr auto none = std::numeric_limits<std::uint64_t>::max();
  if (!is_editor_label(label)) return none;
  std::string_view digits = label.substr(EDITOR_LABEL_PREFIX.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return none;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return none;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because n * 10 + d could wrap around to a small number.
    if (n > (none - d) / 10) return none;
    n = n * 10 + d;
  }
  return n;
}

bool compare_editor_labels(std::string_view a, std::string_view b) {
  return editor_window_number(a) < editor_window_number(b);
}

std::vector<EditorWindowEntry> editor_window_titles(const std::vector<std::shared_ptr<platform::Window>>& windows) {
  std::vector<EditorWindowEntry> out;
  for (const auto& w : windows) {
    if (!w) continue;
    std::string label = w->label();
    if (!is_editor_label(label)) continue;
    out.push_back({std::move(label), w->title()});
  }
  return out;
}

std::vector<EditorWindowEntry> editor_windows(const platform::Application& app) {
  auto list = editor_window_titles(app.windows());
  // Labels without a usable number share the largest value, so they come last and keep their
  // order.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return compare_editor_labels(a.label, b.label); });
  return list;
}

std::optional<std::string> last_focused_editor_window(const platform::Application& app) {
  auto placements = app.state<WindowPlacements>();
  if (!placements) return std::nullopt;
  std::optional<std::string> label;
  {
    // Copied out, so that the mutex is not held during the window queries.
    std::lock_guard l(placements->last_focused_mu);
    label = placements->last_focused;
  }
  if (!label) return std::nullopt;
  for (const auto& e : editor_windows(app))
    if (e.label == *label) return label;
  return std::nullopt;
}

bool bring_forward(platform::Application& app, std::string_view label, bool show) {
  auto w = app.get_window(label);
  if (!w) return false;
  w->unminimize();
  if (show) w->show();
  w->set_focus();
  return true;
}

void focus_window(platform::Application& app, const std::string& label) { (void)bring_forward(app, label, true); }

bool stay_in_background(const platform::Application& app) {
  // A quit under way wins over the wish to stay.
  if (QUITTING.load(std::memory_order_relaxed)) return false;
  auto received = app.state<ReceivedPdfs>();
  return received && received->notify.load() && received->background.load();
}

void close_auxiliary_windows(platform::Application& app) {
  for (const auto& w : app.windows())
    if (w && !is_editor_label(w->label())) w->close();
}

void quit_app(platform::Application& app) {
  QUITTING.store(true, std::memory_order_relaxed);
  auto list = editor_windows(app);
  if (auto last = last_focused_editor_window(app)) {
    // Windows 1, 2 and 3 with 2 focused last become 1, 3, 2.
    std::stable_partition(list.begin(), list.end(), [&](const auto& e) { return e.label != *last; });
  }
  close_auxiliary_windows(app);
  if (list.empty()) {
    app.exit(0);
    return;
  }
  // Looked up again by label, since a window may have gone after the list was made.
  for (const auto& e : list)
    if (auto w = app.get_window(e.label)) w->close();
}

}  // namespace zanfo
