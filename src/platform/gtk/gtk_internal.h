#pragma once
// The GTK backend's own types. Included only by src/platform/gtk/*.cpp.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/application.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/recorded_window.h"

namespace zanfo::platform::gtk {

inline constexpr const char* IPC_HANDLER = "__zanfo_ipc";
// The script world of the channel's half that holds the secret; page code
// never runs there. The halves talk through these DOM events.
inline constexpr const char* IPC_WORLD = "zanfo-ipc";
inline constexpr const char* IPC_CALL_EVENT = "zanfo-ipc-call";
inline constexpr const char* IPC_ANSWER_EVENT = "zanfo-ipc-answer";
inline constexpr const char* IPC_READY_EVENT = "zanfo-ipc-ready";
// The layer's own scheme for raw bodies and byte answers of page calls.
inline constexpr const char* BODY_SCHEME = "zanfo-ipc";

// The main loop as seen from any thread: posting works without the
// application object, so late answers never touch a dead one.
struct MainLoop {
  std::thread::id main_thread;
  std::atomic<bool> closed{false};
  bool post(std::function<void()> fn);
  // Application::watch_readable, as a source of the loop.
  bool watch_readable(int fd, std::function<bool()> ready);
  bool is_main_thread() const { return std::this_thread::get_id() == main_thread; }
};

// Calls fn(*held) on the main thread, and drops `held` there: WebKit objects
// may not be released off it. No copy is kept by the calling thread, which
// could otherwise drop the last one after the main thread ran. When the loop
// is gone, `held` is kept for good.
template <class T, class Fn>
void finish_on_main(MainLoop& loop, std::shared_ptr<T> held, Fn fn) {
  if (loop.is_main_thread()) {
    fn(*held);
    return;
  }
  auto* box = new std::shared_ptr<T>(std::move(held));
  (void)loop.post([box, fn = std::move(fn)]() mutable {
    std::unique_ptr<std::shared_ptr<T>> own(box);
    fn(**own);
  });
}

class GtkApp;

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(GtkApp& app) : app_(app) {}
  void show_message(const MessageDialogOptions& opts, std::function<void(MessageAnswer)> done) override;
  void show_file_dialog(const FileDialogOptions& opts, std::function<void(FileAnswer)> done) override;

 private:
  GtkWindow* parent_window(const std::string& label) const;
  void build_message(const MessageDialogOptions& opts, std::shared_ptr<void> call);
  void build_file_dialog(const FileDialogOptions& opts, std::shared_ptr<void> call);
  GtkApp& app_;
};

class GtkWebWindow final : public RecordedWindow, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  GtkWebWindow(GtkApp& app, WindowOptions opts);
  ~GtkWebWindow() override;

  // Builds the toplevel and its webview; main thread.
  std::expected<void, std::string> build(WebKitWebContext* context);

  std::string label() const override { return opts_.label; }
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

  // Backend side.
  // The secret of the document shown now; empty when it has none.
  std::string ipc_secret() const;
  // Runs a script in the channel's own world (the backend's tests).
  void eval_in_ipc_world(const std::string& script);
  WebKitWebView* view() const { return view_; }
  bool wants_downloads() const { return opts_.downloads; }
  GtkWidget* toplevel() const { return window_; }
  bool destroyed() const { return destroyed_.load(); }
  void handle_uri_drop(const std::string& uri_list);
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  // A request of the body scheme from this window's page; main thread.
  void handle_body_request(WebKitURISchemeRequest* request);
  // Byte answers wait here, under a ticket of their own, until the page
  // fetches them; dropped when another document commits. Main thread.
  std::string park_bytes(std::string bytes);
  std::optional<std::string> take_parked(const std::string& ticket);
  // Counts the bytes a finished page call moved (any call, even of none);
  // once calls that moved many go quiet, the web process is asked to collect
  // its script heap. Main thread.
  void note_moved(std::size_t bytes);
  void hide_from_taskbar(bool hide);
  // Puts the menu bar above the page in place of the one it had; main thread.
  void install_menu_bar(GtkWidget* bar, GtkAccelGroup* accel);

 private:
  // Runs fn on the main thread: now when already there, else posted.
  void on_main(std::function<void(GtkWebWindow&)> fn);
  // Replaces the user scripts: the call object (with a fresh secret) only
  // when `with_ipc`, the window's own scripts always. Main thread.
  void install_scripts(bool with_ipc);
  void read_geometry();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self);
  static void on_scale_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer self);
  static gboolean on_scroll(GtkWidget*, GdkEventScroll*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_uri_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint,
                                    gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);

  GtkApp& app_;
  std::shared_ptr<MainLoop> loop_;
  WindowOptions opts_;
  // The secret the committed document's channel holds (under mu_; empty:
  // none is accepted), and the one of the scripts installed for the next
  // document, taken at its commit. A new document never inherits a secret.
  std::string secret_;
  std::string next_secret_;
  GtkWidget* window_ = nullptr;     // owned by GTK's list of toplevels
  WebKitWebView* view_ = nullptr;   // owned by window_
  GtkWidget* box_ = nullptr;        // owned by window_
  GtkWidget* menu_bar_ = nullptr;   // owned by box_
  g_object_ptr<GtkAccelGroup> accel_;
  g_object_ptr<WebKitUserContentManager> content_;
  gulong message_handler_ = 0;
  // The top-frame URL of the document that runs now: it changes when a load
  // commits, not when one starts, so a page that is being left cannot use
  // the grants of the page being loaded.
  std::string committed_uri_;
  bool provisional_ = false;
  // The load under way has committed / has failed.
  bool load_committed_ = false;
  bool load_failed_ = false;
  std::map<std::string, std::string> parked_;
  std::size_t moved_ = 0;
  int collects_due_ = 0;
  guint collect_timer_ = 0;
  std::optional<PhysicalPosition> seen_pos_;
  std::optional<PhysicalSize> seen_size_;
  std::atomic<bool> destroyed_{false};
  mutable std::mutex mu_;
};

class GtkApp final : public Application {
 public:
  GtkApp();
  ~GtkApp() override;

  std::string backend() const override { return "gtk"; }
  bool post(std::function<void()> fn) override { return loop_->post(std::move(fn)); }
  bool watch_readable(int fd, std::function<bool()> ready) override {
    return loop_->watch_readable(fd, std::move(ready));
  }
  bool is_main_thread() const override { return loop_->is_main_thread(); }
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
  std::expected<std::string, std::string> file_icon(const std::string& path, unsigned size) const override;
  ContentTypes content_types(const std::string& name, std::string_view head) const override;
  bool content_type_is_a(const std::string& type, const std::string& super) const override;
  std::expected<std::string, std::string> file_thumbnail(const std::string& path, int fd, unsigned size,
                                                         std::chrono::milliseconds limit) const override;
  std::expected<void, OpenError> reveal_file(const std::string& path) override;
  void set_logout_inhibit(std::optional<LogoutInhibit> inhibit) override;
  std::expected<std::shared_ptr<MenuHandle>, std::string> set_window_menu(const std::string& label,
                                                                           const MenuBar& bar) override;
  std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray(TrayOptions opts) override;
  std::shared_ptr<TrayIcon> find_tray(std::string_view id) const override;

  // Backend side.
  void raise_menu_event(const MenuEvent& ev) const { emit_menu_event(ev); }
  const std::shared_ptr<MainLoop>& loop() const { return loop_; }
  std::shared_ptr<GtkWebWindow> find(std::string_view label) const;
  void window_destroyed(const std::string& label);
  void raise_window_event(WindowEvent& ev) const { emit_window_event(ev); }
  void raise_page_load(const PageLoadEvent& ev) const { emit_page_load(ev); }
  const SchemeHandler* handler_for(const std::string& scheme) const { return scheme_handler(scheme); }
  std::vector<std::string> app_schemes() const;
  const std::vector<std::string>& app_scripts() const { return app_page_scripts(); }
  void request_exit(std::optional<int> code);
  void allow_intercept_certificate(const std::string& host, const std::string& pem) override;
  std::string network_process_executable() const override;
  // gtk_network.cpp: the download events of the context's windows.
  void watch_downloads(WebKitWebContext* ctx);
  bool raise_download(DownloadEvent& ev) const { return emit_download(ev); }
  std::shared_ptr<GtkWebWindow> find_by_view(WebKitWebView* view) const;

 private:
  WebKitWebContext* context_for(const WindowOptions& opts);
  // The body and app schemes, and the web-process extension: from
  // `extensions_dir`, else from beside the executable without marking.
  void configure_context(WebKitWebContext* ctx, std::string extensions_dir, bool mark_requests);
  void refresh_monitors() const;
  // gtk_session.cpp: the logout inhibitor's steps, on the main thread.
  enum class InhibitVia { None, Manager, Portal };
  struct Inhibitor;
  static void inhibit_step(const std::shared_ptr<Inhibitor>& s);
  static void inhibit_ask(const std::shared_ptr<Inhibitor>& s, InhibitVia via);
  static void inhibit_release(const std::shared_ptr<Inhibitor>& s);
  std::shared_ptr<Inhibitor> inhibitor_;

  std::shared_ptr<MainLoop> loop_;
  g_main_loop_ptr main_loop_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<GtkWebWindow>> windows_;
  mutable std::vector<Monitor> monitors_;
  mutable std::optional<std::size_t> primary_;
  ActivationPolicy policy_ = ActivationPolicy::Regular;
  bool exiting_ = false;
  std::optional<int> exit_code_;
  std::optional<std::string> setup_error_;
  bool default_configured_ = false;
  bool intercept_asked_ = false;
  g_object_ptr<WebKitWebContext> intercept_context_;
  std::unique_ptr<GtkDialogs> dialogs_;
  std::vector<std::shared_ptr<TrayIcon>> trays_;  // under mu_
};

// The page call object's answer as JSON text ({"ok":…,"value"/"error"/"bytes64":…}).
std::string answer_json(CommandResult r);
// A fresh random ticket / channel secret, and their constant-time comparison.
std::string new_ticket();
bool secret_matches(std::string_view given, std::string_view own);
// Serves the body scheme of a context: finds the requesting window.
void on_body_request(WebKitURISchemeRequest* request, gpointer app);

// Monitors of the display, in physical pixels; main thread.
std::vector<Monitor> read_monitors(std::optional<std::size_t>* primary);
// file:// entries of a text/uri-list as local paths, in order.
std::vector<std::string> paths_of_uri_list(const std::string& uri_list);

}  // namespace zanfo::platform::gtk
