/*
 * Plays the part of a window system with no display: windows, menus, trays, dialogs and monitors
 * are plain values in memory, and calls on them are recorded so that the caller can read them
 * back. Work meant for the main thread goes through post into one queue, which run, run_one, pump
 * and pump_until take from in order. Answers and failures are set beforehand (answer_message,
 * fail_window_creation and the like) and must be in place before the call they are meant for.
 * Event handlers and queued tasks run with the application's mu_ released, so they may call back
 * into it. An exit goes through request_exit, whose handlers can refuse it, and run returns once
 * the queue has drained.
 */
#include "platform/headless/headless.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace zanfo::platform {

// ---------------------------------------------------------------- dialogs

void HeadlessDialogs::show_message(const MessageDialogOptions& opts, std::function<void(MessageAnswer)> done) {
  // Stays without a choice when no answer was queued, so an unprepared dialog behaves as if the
  // user had dismissed it.
  MessageAnswer answer;
  {
    std::lock_guard l(mu_);
    shown_.push_back(Shown{.is_message = true, .message = opts, .file = {}});
    // Answers are used first in, first out, one for each dialog shown; one that turns out not to
    // fit the buttons is used up all the same.
    if (!message_answers_.empty()) {
      answer = message_answers_.front();
      message_answers_.pop_front();
    }
  }
  // A button that does not exist closes the dialog without a choice.
  std::size_t buttons = opts.buttons.empty() ? 1 : opts.buttons.size();
  // With no buttons given the dialog counts as having one, so answer 0 stands and answer 1 is
  // cleared; with three buttons 0 to 2 stand.
  if (answer && *answer >= buttons) answer.reset();
  // The callback is queued, not called here, so it runs after show_message has returned and only
  // when the loop is pumped. Once the loop is closed post refuses the task and done is not called.
  app_.post([done = std::move(done), answer] { done(answer); });
}

// Works like show_message with a queue of its own, so message answers and file answers do not have
// to be prepared in one common order.
void HeadlessDialogs::show_file_dialog(const FileDialogOptions& opts, std::function<void(FileAnswer)> done) {
  FileAnswer answer;
  {
    std::lock_guard l(mu_);
    shown_.push_back(Shown{.is_message = false, .message = {}, .file = opts});
    if (!file_answers_.empty()) {
      answer = std::move(file_answers_.front());
      file_answers_.pop_front();
    }
  }
  // Only OpenFiles may return several paths. In the other modes a prepared answer of three paths
  // is cut to its first, and an empty one, a dismissed dialog, stays empty.
  if (opts.mode != FileDialogMode::OpenFiles && answer.size() > 1) answer.resize(1);
  app_.post([done = std::move(done), answer = std::move(answer)] { done(answer); });
}

void HeadlessDialogs::answer_message(MessageAnswer answer) {
  std::lock_guard l(mu_);
  message_answers_.push_back(answer);
}

void HeadlessDialogs::answer_file(FileAnswer answer) {
  std::lock_guard l(mu_);
  file_answers_.push_back(std::move(answer));
}

// Returns a copy, message and file dialogs together in the order they were shown, so the caller
// can walk it while more dialogs open.
std::vector<HeadlessDialogs::Shown> HeadlessDialogs::shown() const {
  std::lock_guard l(mu_);
  return shown_;
}

// ---------------------------------------------------------------- menus

namespace {
// Flattens the menu tree into one map from item id to its enabled (first) and checked (second)
// flags. The transparent std::less<> lets the setters look ids up by string_view without building
// a string.
void record_items(const std::vector<MenuItem>& items, std::map<std::string, std::pair<bool, bool>, std::less<>>& out) {
  for (const auto& item : items) {
    // A submenu adds its children but not its own id, so set_enabled on a submenu's id answers
    // "not found". When two items share an id, the one visited later overwrites the earlier one.
    if (item.kind == MenuItemKind::Plain || item.kind == MenuItemKind::Check)
      out[item.id] = {item.enabled, item.checked};
    if (item.kind == MenuItemKind::Submenu) record_items(item.children, out);
  }
}
}  // namespace

HeadlessMenu::HeadlessMenu(std::string label, MenuBar bar) : label_(std::move(label)), bar_(std::move(bar)) {
  record_items(bar_.menus, state_);
}

std::expected<void, std::string> HeadlessMenu::set_enabled(std::string_view id, bool enabled) {
  std::lock_guard l(mu_);
  // A failure set by fail_item is looked up before the item itself, so it is reported even for an
  // id the menu lacks, and the stored flags stay as they were.
  if (auto f = failing_.find(id); f != failing_.end()) return std::unexpected(f->second);
  auto it = state_.find(id);
  if (it == state_.end()) return std::unexpected(fmt::format("menu item {} not found", id));
  it->second.first = enabled;
  return {};
}

std::expected<void, std::string> HeadlessMenu::set_checked(std::string_view id, bool checked) {
  std::lock_guard l(mu_);
  if (auto f = failing_.find(id); f != failing_.end()) return std::unexpected(f->second);
  auto it = state_.find(id);
  if (it == state_.end()) return std::unexpected(fmt::format("menu item {} not found", id));
  it->second.second = checked;
  return {};
}

// An empty result means that the menu has no such item, which is different from an item that is
// disabled.
std::optional<bool> HeadlessMenu::enabled(std::string_view id) const {
  std::lock_guard l(mu_);
  auto it = state_.find(id);
  if (it == state_.end()) return std::nullopt;
  return it->second.first;
}

std::optional<bool> HeadlessMenu::checked(std::string_view id) const {
  std::lock_guard l(mu_);
  auto it = state_.find(id);
  if (it == state_.end()) return std::nullopt;
  return it->second.second;
}

void HeadlessMenu::fail_item(std::string id, std::string error) {
  std::lock_guard l(mu_);
  failing_[std::move(id)] = std::move(error);
}

std::expected<void, std::string> HeadlessTray::set_visible(bool visible) {
  std::lock_guard l(mu_);
  visible_ = visible;
  return {};
}
// Replaces the items only; the on_menu handler given at creation stays in opts_ and serves the new
// menu too.
std::expected<void, std::string> HeadlessTray::set_menu(std::vector<MenuItem> menu) {
  std::lock_guard l(mu_);
  opts_.menu = std::move(menu);
  return {};
}
std::expected<void, std::string> HeadlessTray::set_tooltip(const std::string& tooltip) {
  std::lock_guard l(mu_);
  opts_.tooltip = tooltip;
  return {};
}
bool HeadlessTray::visible() const {
  std::lock_guard l(mu_);
  return visible_;
}
TrayOptions HeadlessTray::options() const {
  std::lock_guard l(mu_);
  return opts_;
}
// Acts as a user picking a tray item. The id is handed on as given, without a check that the
// current menu holds it.
void HeadlessTray::choose(const std::string& item_id) const {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard l(mu_);
    // Copied so that it can be called after mu_ is released; a handler that answers a choice with
    // set_menu or set_tooltip takes the same lock.
    handler = opts_.on_menu;
  }
  if (handler) handler(item_id);
}

// ---------------------------------------------------------------- window

HeadlessWindow::HeadlessWindow(HeadlessApplication& app, WindowOptions opts) : app_(app), opts_(std::move(opts)) {
  auto mon = app_.primary_monitor();
  // Sizes and positions in the options are logical, the window's state is physical. At scale 1.5
  // the default 800x600 becomes 1200x900; without a monitor the scale is 1.
  double scale = mon ? mon->scale : 1.0;
  LogicalSize sz = opts_.inner_size.value_or(LogicalSize{800, 600});
  PhysicalSize inner = {static_cast<std::uint32_t>(std::lround(sz.width * scale)),
                        static_cast<std::uint32_t>(std::lround(sz.height * scale))};
  PhysicalPosition pos;
  if (opts_.position) {
    pos = {static_cast<std::int32_t>(std::lround(opts_.position->x * scale)),
           static_cast<std::int32_t>(std::lround(opts_.position->y * scale))};
  } else if (mon) {
    // Centres the window in the work area: 1200x900 in 1920x1080 at the origin lands at (360, 90).
    // The sizes are unsigned, so std::min keeps the subtraction from wrapping; a window larger
    // than the work area starts at its edge.
    pos = {mon->work_position.x + static_cast<std::int32_t>((mon->work_size.width - std::min(inner.width, mon->work_size.width)) / 2),
           mon->work_position.y + static_cast<std::int32_t>((mon->work_size.height - std::min(inner.height, mon->work_size.height)) / 2)};
  }
  std::lock_guard l(mu_);
  set_state([&](WindowState& s) {
    s.title = opts_.title;
    s.url = opts_.url;
    s.visible = opts_.visible;
    // A window created hidden does not hold the focus, whatever the options ask.
    s.focused = opts_.visible && opts_.focused;
    s.scale = scale;
    s.inner_pos = pos;
    s.inner_size = inner;
    reframe(s);
  });
}

// The outer rectangle: the inner one grown by the frame (under mu_).
void HeadlessWindow::reframe(WindowState& s) const {
  // The four frame widths are signed and are taken from the position but added to the size. With
  // left 8 and top 30, an inner position of (108, 130) gives an outer one of (100, 100).
  s.outer_pos = {s.inner_pos.x - frame_l_, s.inner_pos.y - frame_t_};
  s.outer_size = {s.inner_size.width + static_cast<std::uint32_t>(frame_l_ + frame_r_),
                  s.inner_size.height + static_cast<std::uint32_t>(frame_t_ + frame_b_)};
}

std::string HeadlessWindow::label() const { return opts_.label; }
void HeadlessWindow::set_title(const std::string& t) {
  set_state([&](WindowState& s) { s.title = t; });
}
void HeadlessWindow::set_url(const std::string& u) {
  set_state([&](WindowState& s) { s.url = u; });
}
// Records the script instead of running it and reports the outcome that set_eval_outcome's
// function picks, or success when none is set. Unlike the dialogs it calls done before returning,
// on the caller's thread.
void HeadlessWindow::evaluate(const std::string& script, EvalDone done) {
  std::expected<void, std::string> outcome;
  {
    std::lock_guard l(mu_);
    if (destroyed_) {
      // A script sent after destroy fails and is left out of evaluated().
      outcome = std::unexpected(std::string("the window is gone"));
    } else {
      evaluated_.push_back(script);
      // Runs with mu_ held, so the outcome function should decide from the script alone and not
      // call back into this window. done below runs after the lock is released.
      if (eval_outcome_) outcome = eval_outcome_(script);
    }
  }
  if (done) done(std::move(outcome));
}
void HeadlessWindow::set_eval_outcome(std::function<std::expected<void, std::string>(const std::string&)> outcome) {
  std::lock_guard l(mu_);
  eval_outcome_ = std::move(outcome);
}
// Notes the URL and makes it current, but raises no page-load events; load_page on the application
// does that. set_url changes the current URL without adding a navigation.
void HeadlessWindow::navigate(const std::string& u) {
  std::lock_guard l(mu_);
  if (destroyed_) return;
  navigations_.push_back(u);
  set_state([&](WindowState& s) { s.url = u; });
}
void HeadlessWindow::reload() {
  std::lock_guard l(mu_);
  ++reloads_;
}
void HeadlessWindow::show() {
  set_state([](WindowState& s) { s.visible = true; });
}
// Hiding also takes the focus away, and show does not give it back; that needs a set_focus of its
// own.
void HeadlessWindow::hide() {
  set_state([](WindowState& s) {
    s.visible = false;
    s.focused = false;
  });
}
void HeadlessWindow::set_focus() {
  set_state([](WindowState& s) { s.focused = true; });
}
void HeadlessWindow::unminimize() {
  set_state([](WindowState& s) { s.minimized = false; });
}
// Only the flag changes; position and size stay as they were.
void HeadlessWindow::maximize() {
  set_state([](WindowState& s) { s.maximized = true; });
}
void HeadlessWindow::request_attention() {
  std::lock_guard l(mu_);
  attention_ = true;
}
// Asks first, as a user's click on the close button would: a CloseRequested handler that sets
// prevent_close keeps the window open. destroy skips that question.
void HeadlessWindow::close() {
  auto self = app_.window(opts_.label);
  if (!self) return;
  // The event is raised from the queue, not inside close. Holding self keeps the window alive
  // until the task has run, even if it has left the application's list by then.
  app_.post([this, self] {
    WindowEvent ev{.kind = WindowEventKind::CloseRequested, .label = opts_.label};
    app_.emit_window_event(ev);
    if (!ev.prevent_close) destroy();
  });
}
void HeadlessWindow::destroy() {
  {
    std::lock_guard l(mu_);
    // Makes a second destroy do nothing, so window_destroyed is told once for each window, for
    // example when two queued close requests both go through.
    if (destroyed_) return;
    destroyed_ = true;
    set_state([](WindowState& s) { s.visible = false; });
  }
  // Called after mu_ is released, because on the main thread it runs the Destroyed handlers at
  // once and they may ask this window for its state.
  app_.window_destroyed(opts_.label);
}
// Takes the outer position. With a frame of left 8 and top 30, a request for (100, 100) puts the
// inner corner at (108, 130), and reframe brings the outer one back to (100, 100).
void HeadlessWindow::set_position(PhysicalPosition p) {
  std::lock_guard l(mu_);
  set_state([&](WindowState& s) {
    s.inner_pos = {p.x + frame_l_, p.y + frame_t_};
    reframe(s);
  });
}
void HeadlessWindow::set_size(PhysicalSize size) {
  std::lock_guard l(mu_);
  auto fw = static_cast<std::uint32_t>(frame_l_ + frame_r_), fh = static_cast<std::uint32_t>(frame_t_ + frame_b_);
  set_state([&](WindowState& s) {
    // The size asked for is the outer one. With 16 of frame width and 38 of frame height, 800x600
    // leaves 784x562 inside. A request smaller than the frame gives 0 rather than wrapping, and
    // the outer size then equals the frame.
    s.inner_size = {size.width > fw ? size.width - fw : 0, size.height > fh ? size.height - fh : 0};
    reframe(s);
  });
}
// The window belongs to the monitor that holds its outer top-left corner, however much of it lies
// elsewhere.
std::optional<Monitor> HeadlessWindow::current_monitor() const {
  auto mons = app_.monitors();
  PhysicalPosition p = outer_position();
  for (const auto& m : mons) {
    // The right and bottom edges are exclusive: on a monitor 1920 wide at the origin, x 1919 is
    // inside and 1920 belongs to the neighbour. A corner on no monitor falls back to the primary
    // one.
    if (p.x >= m.position.x && p.y >= m.position.y && p.x < m.position.x + static_cast<std::int32_t>(m.size.width) &&
        p.y < m.position.y + static_cast<std::int32_t>(m.size.height))
      return m;
  }
  return app_.primary_monitor();
}
void HeadlessWindow::edit(EditAction a) {
  std::lock_guard l(mu_);
  edits_.push_back(a);
}
void HeadlessWindow::clear_browsing_data() {
  std::lock_guard l(mu_);
  ++cleared_;
}
int HeadlessWindow::browsing_data_cleared() const {
  std::lock_guard l(mu_);
  return cleared_;
}

std::vector<std::string> HeadlessWindow::evaluated() const {
  std::lock_guard l(mu_);
  return evaluated_;
}
void HeadlessWindow::clear_evaluated() {
  std::lock_guard l(mu_);
  evaluated_.clear();
}
std::vector<std::string> HeadlessWindow::navigations() const {
  std::lock_guard l(mu_);
  return navigations_;
}
std::vector<EditAction> HeadlessWindow::edits() const {
  std::lock_guard l(mu_);
  return edits_;
}
bool HeadlessWindow::destroyed() const {
  std::lock_guard l(mu_);
  return destroyed_;
}
int HeadlessWindow::reloads() const {
  std::lock_guard l(mu_);
  return reloads_;
}
bool HeadlessWindow::attention_requested() const {
  std::lock_guard l(mu_);
  return attention_;
}
void HeadlessWindow::set_minimized(bool v) {
  set_state([&](WindowState& s) { s.minimized = v; });
}
// Keeps the inner rectangle where it is and lets the outer one grow or shrink around it.
void HeadlessWindow::set_frame(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom) {
  std::lock_guard l(mu_);
  frame_l_ = left;
  frame_t_ = top;
  frame_r_ = right;
  frame_b_ = bottom;
  set_state([this](WindowState& s) { reframe(s); });
}
// Changes the reported scale only; the physical size computed by the constructor is not
// recalculated.
void HeadlessWindow::set_scale(double scale) {
  set_state([&](WindowState& s) { s.scale = scale; });
}

// ----------------------------------------------------------- application

HeadlessApplication::HeadlessApplication()
    : main_thread_(std::this_thread::get_id()), dialogs_(std::make_unique<HeadlessDialogs>(*this)) {
  // One 1920x1080 monitor at the origin, its work area the whole screen and its scale 1, so that
  // windows can be placed before set_monitors is called.
  monitors_.push_back(Monitor{"headless-0", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1080}, 1.0});
}

HeadlessApplication::~HeadlessApplication() { close_loop(); }

std::size_t HeadlessApplication::queued() const {
  std::lock_guard l(mu_);
  return queue_.size();
}

// Ends the intake for good: tasks still queued are dropped without running, and post returns false
// from then on.
void HeadlessApplication::close_loop() {
  // Declared outside the locked block so that the dropped tasks are destroyed after mu_ is
  // released; destroying what they captured can run code that calls back into the application.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    dropped.swap(queue_);
  }
}

// False means that the task was not taken and will not run. Callable from any thread; the
// notification wakes a loop waiting in run, run_one or pump_until.
bool HeadlessApplication::post(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
  return true;
}

bool HeadlessApplication::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

std::expected<std::shared_ptr<Window>, std::string> HeadlessApplication::create_window(const WindowOptions& opts) {
  if (!is_main_thread()) {
    // From another thread the creation is handed to the main thread, where the same method takes
    // the direct path below. The main thread has to be working through its queue for the answer to
    // come.
    auto made = on_main<std::expected<std::shared_ptr<Window>, std::string>>(*this, [this, opts] { return create_window(opts); });
    if (!made) return std::unexpected(std::string("event loop closed"));
    return *made;
  }
  {
    std::lock_guard l(mu_);
    if (fail_create_) return std::unexpected(*fail_create_);
    // Labels are the key by which windows are found, closed and removed, so two open windows must
    // not share one. A label is free again once window_destroyed has removed its window.
    for (const auto& w : windows_)
      if (w->label() == opts.label)
        return std::unexpected(fmt::format("a window with the label `{}` already exists", opts.label));
  }
  // Built with mu_ released, because the constructor asks for primary_monitor, which takes it.
  // Creation happens on the main thread alone, so no other window can claim the label between the
  // check and the insertion.
  auto w = std::make_shared<HeadlessWindow>(*this, opts);
  {
    std::lock_guard l(mu_);
    windows_.push_back(w);
  }
  return w;
}

std::shared_ptr<Window> HeadlessApplication::get_window(std::string_view label) const { return window(label); }

std::shared_ptr<HeadlessWindow> HeadlessApplication::window(std::string_view label) const {
  std::lock_guard l(mu_);
  for (const auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

// A snapshot: the caller may walk it without the lock, and the windows in it stay alive even if
// they are destroyed meanwhile.
std::vector<std::shared_ptr<Window>> HeadlessApplication::windows() const {
  std::lock_guard l(mu_);
  return {windows_.begin(), windows_.end()};
}

std::vector<Monitor> HeadlessApplication::monitors() const {
  std::lock_guard l(mu_);
  return monitors_;
}

std::optional<Monitor> HeadlessApplication::primary_monitor() const {
  std::lock_guard l(mu_);
  if (monitors_.empty()) return std::nullopt;
  // The empty list is handled first, as size() - 1 would wrap. An index past the end means the
  // last monitor: with two monitors, primary 5 gives the one at index 1.
  return monitors_[std::min(primary_, monitors_.size() - 1)];
}

void HeadlessApplication::set_monitors(std::vector<Monitor> monitors, std::size_t primary) {
  std::lock_guard l(mu_);
  monitors_ = std::move(monitors);
  primary_ = primary;
}

void HeadlessApplication::fail_window_creation(std::optional<std::string> error) {
  std::lock_guard l(mu_);
  fail_create_ = std::move(error);
}

void HeadlessApplication::exit(int code) {
  post([this, code] { request_exit(code); });
}

// Called with a code by exit and by a signal, and without one when the last window goes, so
// handlers can tell the cases apart. Once an exit is accepted, later requests are ignored and the
// first code stays.
void HeadlessApplication::request_exit(std::optional<int> code) {
  {
    std::lock_guard l(mu_);
    if (exiting_) return;
  }
  // Handlers run without the lock, since they may query the application. A refusal leaves exiting_
  // and exit_code_ untouched, so a later request is asked anew.
  if (!emit_exit_request(code)) return;
  {
    std::lock_guard l(mu_);
    exiting_ = true;
    // An exit without a code counts as 0; until an exit is accepted exit_code() stays empty.
    exit_code_ = code.value_or(0);
  }
  cv_.notify_all();
}

void HeadlessApplication::window_destroyed(const std::string& label) {
  auto finish = [this, label] {
    WindowEvent ev{.kind = WindowEventKind::Destroyed, .label = label};
    // Raised before the window leaves windows_, so a Destroyed handler can still find it by its
    // label.
    emit_window_event(ev);
    bool last;
    {
      std::lock_guard l(mu_);
      std::erase_if(windows_, [&](const auto& w) { return w->label() == label; });
      last = windows_.empty();
    }
    // Judged after the removal. If the handlers refuse this exit, the application runs on with no
    // windows.
    if (last) request_exit(std::nullopt);
  };
  if (is_main_thread())
    finish();
  else
    post(finish);
}

void HeadlessApplication::set_activation_policy(ActivationPolicy p) {
  std::lock_guard l(mu_);
  policy_ = p;
}

ActivationPolicy HeadlessApplication::activation_policy() const {
  std::lock_guard l(mu_);
  return policy_;
}

std::expected<void, std::string> HeadlessApplication::start(SetupFn setup) {
  // The thread that starts the application becomes the main thread, even if another one
  // constructed it.
  main_thread_ = std::this_thread::get_id();
  if (setup) {
    // A failed setup ends the start before Ready is raised, and run passes its error on without
    // entering the loop.
    if (auto r = setup(); !r) return r;
  }
  RunEvent ready{.kind = RunEventKind::Ready};
  emit_run_event(ready);
  return {};
}

std::expected<int, std::string> HeadlessApplication::run(SetupFn setup) {
  if (auto r = start(std::move(setup)); !r) return std::unexpected(r.error());
  for (;;) {
    // A signal ends the program as in the GTK backend: an exit with a code,
    // which the program does not refuse. The handler only marks it, so the
    // loop looks for the mark at least ten times a second.
    if (take_early_exit_signal()) request_exit(0);
    std::function<void()> fn;
    {
      std::unique_lock l(mu_);
      if (!cv_.wait_for(l, std::chrono::milliseconds(100), [&] { return exiting_ || !queue_.empty(); })) continue;
      // An exit does not cut the queue short: with two tasks still waiting both run, along with
      // what they post, and only then does the loop end.
      if (queue_.empty() && exiting_) break;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
  std::lock_guard l(mu_);
  return exit_code_.value_or(0);
}

// Runs tasks until the queue is empty, those posted by the tasks themselves included, and returns
// how many ran. A task that always posts itself again would keep it from returning.
std::size_t HeadlessApplication::pump() {
  std::size_t n = 0;
  while (run_one(std::chrono::milliseconds(0))) ++n;
  return n;
}

// Runs at most one task, waiting up to timeout for it. It does not look at exiting_, so tasks can
// still be run by hand after an exit was accepted.
bool HeadlessApplication::run_one(std::chrono::milliseconds timeout) {
  std::function<void()> fn;
  {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, timeout, [&] { return !queue_.empty(); })) return false;
    fn = std::move(queue_.front());
    queue_.pop_front();
  }
  // Run after the lock is released, so the task may post more work.
  fn();
  return true;
}

bool HeadlessApplication::pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The queue is worked off before pred is asked, and pred before the deadline is checked, so
    // even a timeout of 0 gives queued work one chance to satisfy it.
    pump();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock l(mu_);
    // Sleeps in short slices, because pred may come true through another thread that posts
    // nothing; such a change is noticed after about 5 ms.
    cv_.wait_for(l, std::chrono::milliseconds(5), [&] { return !queue_.empty(); });
  }
}

void HeadlessApplication::call_command_async(CommandRequest req, std::function<void(CommandResult)> done) {
  Responder r(std::move(done));
  dispatch_command(req, std::move(r));
}

namespace {
// Keeps the queue moving while it waits, since a command may need tasks on this thread to finish.
// No answer in time becomes a failed result, not an exception.
CommandResult wait_result(HeadlessApplication& app, const std::shared_ptr<std::optional<CommandResult>>& slot,
                          const std::shared_ptr<std::mutex>& mu, std::chrono::milliseconds timeout) {
  bool ok = app.pump_until(
      [&] {
        std::lock_guard l(*mu);
        return slot->has_value();
      },
      timeout);
  std::lock_guard l(*mu);
  if (!ok) return CommandResult::fail("headless: no answer in time");
  return **slot;
}
}  // namespace

CommandResult HeadlessApplication::call_command(const std::string& label, const std::string& url,
                                                const std::string& name, Json args,
                                                std::chrono::milliseconds timeout) {
  // The slot and its mutex are shared with the callback because an answer may arrive after the
  // timeout, when this call has returned. The callback also uses the application, which must
  // outlive it.
  auto slot = std::make_shared<std::optional<CommandResult>>();
  auto mu = std::make_shared<std::mutex>();
  CommandRequest req{.name = name, .window_label = label, .page_url = url, .args = std::move(args)};
  call_command_async(std::move(req), [slot, mu, this](CommandResult r) {
    {
      std::lock_guard l(*mu);
      *slot = std::move(r);
    }
    cv_.notify_all();
  });
  return wait_result(*this, slot, mu, timeout);
}

// Sends the body as raw bytes with headers in place of JSON arguments; args is null here. The
// waiting and the late answer work as in call_command.
CommandResult HeadlessApplication::call_command_raw(const std::string& label, const std::string& url,
                                                    const std::string& name, std::string body,
                                                    std::map<std::string, std::string> headers,
                                                    std::chrono::milliseconds timeout) {
  auto slot = std::make_shared<std::optional<CommandResult>>();
  auto mu = std::make_shared<std::mutex>();
  CommandRequest req{.name = name,
                     .window_label = label,
                     .page_url = url,
                     .args = nullptr,
                     .raw_body = std::move(body),
                     .headers = std::move(headers)};
  call_command_async(std::move(req), [slot, mu, this](CommandResult r) {
    {
      std::lock_guard l(*mu);
      *slot = std::move(r);
    }
    cv_.notify_all();
  });
  return wait_result(*this, slot, mu, timeout);
}

void HeadlessApplication::raise_run_event(RunEvent& ev) { emit_run_event(ev); }
// The event is passed by reference, so after the call the caller can read what the handlers wrote
// into it, such as prevent_close.
void HeadlessApplication::raise_window_event(WindowEvent& ev) { emit_window_event(ev); }
void HeadlessApplication::raise_menu_event(const MenuEvent& ev) { emit_menu_event(ev); }
bool HeadlessApplication::raise_download(DownloadEvent& ev) { return emit_download(ev); }

std::expected<std::shared_ptr<MenuHandle>, std::string> HeadlessApplication::set_window_menu(const std::string& label,
                                                                                              const MenuBar& bar) {
  std::lock_guard l(mu_);
  if (fail_menu_) return std::unexpected(*fail_menu_);
  // A menu needs an open window. The prepared failure is checked before this, so it wins even for
  // an unknown label.
  bool open = std::any_of(windows_.begin(), windows_.end(), [&](const auto& w) { return w->label() == label; });
  if (!open) return std::unexpected(fmt::format("window {} not found", label));
  auto menu = std::make_shared<HeadlessMenu>(label, bar);
  // A second menu for the same window replaces the first in the map, while anyone holding the old
  // handle keeps it alive. The counter goes up for replacements too.
  menus_[label] = menu;
  ++menus_installed_;
  return menu;
}

std::expected<std::shared_ptr<TrayIcon>, std::string> HeadlessApplication::create_tray(TrayOptions opts) {
  std::lock_guard l(mu_);
  if (fail_tray_) return std::unexpected(*fail_tray_);
  auto tray = std::make_shared<HeadlessTray>(std::move(opts));
  trays_.push_back(tray);
  return tray;
}

std::shared_ptr<TrayIcon> HeadlessApplication::find_tray(std::string_view id) const { return tray(id); }

std::shared_ptr<HeadlessMenu> HeadlessApplication::window_menu(std::string_view label) const {
  std::lock_guard l(mu_);
  auto it = menus_.find(label);
  return it == menus_.end() ? nullptr : it->second;
}
std::size_t HeadlessApplication::menus_installed() const {
  std::lock_guard l(mu_);
  return menus_installed_;
}
std::shared_ptr<HeadlessTray> HeadlessApplication::tray(std::string_view id) const {
  std::lock_guard l(mu_);
  // Searched from the newest, because create_tray accepts an id that is already in use; of two
  // trays with one id the later is found.
  for (auto it = trays_.rbegin(); it != trays_.rend(); ++it)
    if ((*it)->id() == id) return *it;
  return nullptr;
}
// Counts trays really made; a creation refused through fail_tray_creation adds nothing.
std::size_t HeadlessApplication::trays_created() const {
  std::lock_guard l(mu_);
  return trays_.size();
}
void HeadlessApplication::fail_menu_install(std::optional<std::string> error) {
  std::lock_guard l(mu_);
  fail_menu_ = std::move(error);
}
void HeadlessApplication::fail_tray_creation(std::optional<std::string> error) {
  std::lock_guard l(mu_);
  fail_tray_ = std::move(error);
}

void HeadlessApplication::raise_page_load(const std::string& label, const std::string& url, PageLoadPhase phase) {
  emit_page_load(PageLoadEvent{label, url, phase});
}

void HeadlessApplication::load_page(const std::string& label, const std::string& url) {
  // The URL is set before the events, so a handler for Started already sees the new address. A
  // label without a window still raises both events.
  if (auto w = window(label)) w->set_url(url);
  raise_page_load(label, url, PageLoadPhase::Started);
  raise_page_load(label, url, PageLoadPhase::Finished);
}

// A failed load also ends in Finished, told apart by the last field being true. The window's own
// URL is left unchanged.
void HeadlessApplication::fail_page_load(const std::string& label, const std::string& url) {
  raise_page_load(label, url, PageLoadPhase::Started);
  emit_page_load(PageLoadEvent{label, url, PageLoadPhase::Finished, true});
}

// Calls the registered handler directly on the caller's thread. An empty result means that no
// handler is registered for the scheme.
std::optional<SchemeResponse> HeadlessApplication::scheme_request(const std::string& scheme,
                                                                  const SchemeRequest& req) {
  const SchemeHandler* h = scheme_handler(scheme);
  if (!h) return std::nullopt;
  return (*h)(req);
}

bool HeadlessApplication::exit_requested() const {
  std::lock_guard l(mu_);
  return exiting_;
}

std::optional<int> HeadlessApplication::exit_code() const {
  std::lock_guard l(mu_);
  return exit_code_;
}

}  // namespace zanfo::platform
