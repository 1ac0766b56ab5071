#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/application.h"
#include "platform/recorded_window.h"

namespace zanfo::platform {

class HeadlessApplication;

// Dialogs as records: every dialog shown is kept in order, and each answers
// with the next answer a test queued for its kind (a cancel when none is
// left), through the main queue as a real dialog would.
class HeadlessDialogs : public Dialogs {
 public:
  explicit HeadlessDialogs(HeadlessApplication& app) : app_(app) {}

  struct Shown {
    bool is_message = false;
    MessageDialogOptions message;  // is_message
    FileDialogOptions file;        // otherwise
  };

  void show_message(const MessageDialogOptions& opts, std::function<void(MessageAnswer)> done) override;
  void show_file_dialog(const FileDialogOptions& opts, std::function<void(FileAnswer)> done) override;

  // Test side.
  void answer_message(MessageAnswer answer);
  void answer_file(FileAnswer answer);
  std::vector<Shown> shown() const;

 private:
  HeadlessApplication& app_;
  mutable std::mutex mu_;
  std::deque<MessageAnswer> message_answers_;
  std::deque<FileAnswer> file_answers_;
  std::vector<Shown> shown_;
};

// An installed menu as a record: the bar as built and each item's state since.
class HeadlessMenu : public MenuHandle {
 public:
  HeadlessMenu(std::string label, MenuBar bar);
  std::expected<void, std::string> set_enabled(std::string_view id, bool enabled) override;
  std::expected<void, std::string> set_checked(std::string_view id, bool checked) override;

  // Test side.
  const std::string& label() const { return label_; }
  const MenuBar& bar() const { return bar_; }
  // The item's state now; none for an id the menu does not have.
  std::optional<bool> enabled(std::string_view id) const;
  std::optional<bool> checked(std::string_view id) const;
  // Changes of this id fail with the text (simulates a failing toolkit).
  void fail_item(std::string id, std::string error);

 private:
  mutable std::mutex mu_;
  std::string label_;
  MenuBar bar_;
  std::map<std::string, std::pair<bool, bool>, std::less<>> state_;
  std::map<std::string, std::string, std::less<>> failing_;
};

class HeadlessTray : public TrayIcon {
 public:
  explicit HeadlessTray(TrayOptions opts) : opts_(std::move(opts)) {}
  std::string id() const override { return opts_.id; }
  std::expected<void, std::string> set_visible(bool visible) override;
  std::expected<void, std::string> set_menu(std::vector<MenuItem> menu) override;
  std::expected<void, std::string> set_tooltip(const std::string& tooltip) override;

  // Test side.
  bool visible() const;
  TrayOptions options() const;
  // Plays a click on a menu item.
  void choose(const std::string& item_id) const;

 private:
  mutable std::mutex mu_;
  TrayOptions opts_;
  bool visible_ = true;
};

// A window as a record: options, state, and every evaluated script in order.
class HeadlessWindow : public RecordedWindow {
 public:
  HeadlessWindow(HeadlessApplication& app, WindowOptions opts);

  std::string label() const override;
  void set_title(const std::string& title) override;
  void evaluate(const std::string& script, EvalDone done) override;
  void navigate(const std::string& url) override;
  void reload() override;
  void show() override;
  void hide() override;
  void set_focus() override;
  void unminimize() override;
  void maximize() override;
  void request_attention() override;
  void close() override;
  void destroy() override;
  void set_position(PhysicalPosition pos) override;
  void set_size(PhysicalSize size) override;
  std::optional<Monitor> current_monitor() const override;
  void edit(EditAction action) override;
  void clear_browsing_data() override;

  // Test side.
  const WindowOptions& options() const { return opts_; }
  std::vector<std::string> evaluated() const;
  void clear_evaluated();
  // The outcome of each evaluation, given at once; by default every script
  // runs.
  void set_eval_outcome(std::function<std::expected<void, std::string>(const std::string& script)> outcome);
  std::vector<std::string> navigations() const;
  std::vector<EditAction> edits() const;
  int browsing_data_cleared() const;
  bool destroyed() const;
  int reloads() const;
  bool attention_requested() const;
  void set_minimized(bool v);
  // Frame corrections: the outer rectangle grows by these around the inner one.
  void set_frame(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom);
  void set_scale(double s);
  // Sets the URL without raising page-load events.
  void set_url(const std::string& url);

 private:
  friend class HeadlessApplication;
  void reframe(WindowState& s) const;
  HeadlessApplication& app_;
  mutable std::mutex mu_;
  WindowOptions opts_;
  bool destroyed_ = false, attention_ = false;
  std::int32_t frame_l_ = 0, frame_t_ = 0, frame_r_ = 0, frame_b_ = 0;
  int reloads_ = 0;
  int cleared_ = 0;
  std::vector<std::string> evaluated_, navigations_;
  std::vector<EditAction> edits_;
  std::function<std::expected<void, std::string>(const std::string&)> eval_outcome_;
};

// The in-memory backend that tests drive. The thread that creates it is the
// main thread; the main queue runs when the test pumps it or inside run().
class HeadlessApplication : public Application {
 public:
  HeadlessApplication();
  ~HeadlessApplication() override;

  std::string backend() const override { return "headless"; }
  bool post(std::function<void()> fn) override;
  bool is_main_thread() const override;
  std::expected<std::shared_ptr<Window>, std::string> create_window(const WindowOptions& opts) override;
  std::shared_ptr<Window> get_window(std::string_view label) const override;
  std::vector<std::shared_ptr<Window>> windows() const override;
  std::vector<Monitor> monitors() const override;
  std::optional<Monitor> primary_monitor() const override;
  void exit(int code) override;
  void set_activation_policy(ActivationPolicy policy) override;
  ActivationPolicy activation_policy() const override;
  std::expected<int, std::string> run(SetupFn setup) override;
  Dialogs& dialogs() const override { return *dialogs_; }
  std::expected<std::shared_ptr<MenuHandle>, std::string> set_window_menu(const std::string& label,
                                                                           const MenuBar& bar) override;
  std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray(TrayOptions opts) override;
  std::shared_ptr<TrayIcon> find_tray(std::string_view id) const override;

  // --- Test side ---
  // The menu installed last in the window, or null.
  std::shared_ptr<HeadlessMenu> window_menu(std::string_view label) const;
  // How many menus were installed, in any window.
  std::size_t menus_installed() const;
  std::shared_ptr<HeadlessTray> tray(std::string_view id) const;
  std::size_t trays_created() const;
  // Menus or icons are refused with the text when set.
  void fail_menu_install(std::optional<std::string> error);
  void fail_tray_creation(std::optional<std::string> error);
  HeadlessDialogs& headless_dialogs() const { return *dialogs_; }
  // Runs queued closures on the calling thread until the queue is empty,
  // those queued meanwhile included.
  std::size_t pump();
  // Runs the next queued closure, one main-loop turn, waiting at most
  // `timeout` for one; false when none came.
  bool run_one(std::chrono::milliseconds timeout);
  // Pumps until pred() holds or the time is up; true when it held.
  bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  // Ends the loop as the program's end does: queued closures are dropped
  // unrun, later posts refused.
  void close_loop();
  // Closures waiting for the loop.
  std::size_t queued() const;
  // Runs the set-up step as run() would, without looping.
  std::expected<void, std::string> start(SetupFn setup);

  // Plays the page: a call as window `label` on `url`. Pumps the main queue
  // while waiting for the answer, at most `timeout` (by default a bound for
  // a hang only: a loaded machine may take seconds).
  CommandResult call_command(const std::string& label, const std::string& url, const std::string& name,
                             Json args = Json::object(),
                             std::chrono::milliseconds timeout = std::chrono::seconds(120));
  CommandResult call_command_raw(const std::string& label, const std::string& url, const std::string& name,
                                 std::string body, std::map<std::string, std::string> headers,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(120));
  // The raw form: any request, answered through the callback.
  void call_command_async(CommandRequest req, std::function<void(CommandResult)> done);

  // Raises events as the toolkit would.
  void raise_run_event(RunEvent& ev);
  void raise_window_event(WindowEvent& ev);
  void raise_page_load(const std::string& label, const std::string& url, PageLoadPhase phase);
  void raise_menu_event(const MenuEvent& ev);
  // The download handler's answer.
  bool raise_download(DownloadEvent& ev);
  // Loads a page: URL set, Started, then Finished.
  void load_page(const std::string& label, const std::string& url);
  // A load that fails before its page commits: Started, then Finished failed.
  void fail_page_load(const std::string& label, const std::string& url);
  // Calls the app scheme's handler.
  std::optional<SchemeResponse> scheme_request(const std::string& scheme, const SchemeRequest& req);

  std::shared_ptr<HeadlessWindow> window(std::string_view label) const;
  void set_monitors(std::vector<Monitor> monitors, std::size_t primary = 0);
  // Windows are created with a failure text when set (simulates a failing toolkit).
  void fail_window_creation(std::optional<std::string> error);

  bool exit_requested() const;
  std::optional<int> exit_code() const;
  const std::vector<std::string>& app_scripts() const { return app_page_scripts(); }

 private:
  friend class HeadlessWindow;
  void window_destroyed(const std::string& label);
  void request_exit(std::optional<int> code);

  std::thread::id main_thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::shared_ptr<HeadlessWindow>> windows_;
  std::vector<Monitor> monitors_;
  std::size_t primary_ = 0;
  std::optional<std::string> fail_create_;
  ActivationPolicy policy_ = ActivationPolicy::Regular;
  bool exiting_ = false;
  std::optional<int> exit_code_;
  bool closed_ = false;
  std::unique_ptr<HeadlessDialogs> dialogs_;
  std::map<std::string, std::shared_ptr<HeadlessMenu>, std::less<>> menus_;
  std::size_t menus_installed_ = 0;
  std::vector<std::shared_ptr<HeadlessTray>> trays_;
  std::optional<std::string> fail_menu_, fail_tray_;
};

}  // namespace zanfo::platform
