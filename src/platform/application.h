#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/commands.h"
#include "platform/dialogs.h"
#include "platform/events.h"
#include "platform/main_thread.h"
#include "platform/menu.h"
#include "platform/opener.h"
#include "platform/schemes.h"
#include "platform/types.h"
#include "platform/window.h"

namespace zanfo::platform {

enum class ActivationPolicy { Regular, Accessory };

// What a logout inhibitor tells the session: the program's desktop id and
// why the logout waits.
struct LogoutInhibit {
  std::string app_id;
  std::string reason;
  bool operator==(const LogoutInhibit&) const = default;
};

using RunEventHandler = std::function<void(RunEvent&)>;
using WindowEventHandler = std::function<void(WindowEvent&)>;
using PageLoadHandler = std::function<void(const PageLoadEvent&)>;
using MenuEventHandler = std::function<void(const MenuEvent&)>;
// Answers whether the download goes on.
using DownloadHandler = std::function<bool(DownloadEvent&)>;
// The set-up step, run once when the loop is ready; an error ends start-up.
using SetupFn = std::function<std::expected<void, std::string>()>;

// How intercepted webviews (WindowOptions::intercept) reach the network: a
// loopback proxy of the program, and the certificates (PEM) that only their
// web context accepts, per host. Without one they share the default context.
struct InterceptNetwork {
  std::string proxy_url;  // "http://127.0.0.1:PORT"
  std::vector<std::string> ignore_hosts;
  struct Certificate {
    std::string host;
    std::string pem;
  };
  std::vector<Certificate> certificates;
  // Folder of the web-process extension that marks each request with the
  // page's main-document URL; empty for none.
  std::string extensions_dir;
};
// Asked once, on the main thread, when the first intercepted window is built.
using InterceptNetworkProvider = std::function<std::optional<InterceptNetwork>()>;

// Managed states by type: registered once, looked up as a shared pointer or
// null (MCP mode simply lacks the desktop states).
class StateRegistry {
 public:
  template <typename T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mu_);
    return states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
  }
  template <typename T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// The desktop application: one event loop on the main thread, the windows,
// and the handlers the program registers before run().
class Application : public StateRegistry {
 public:
  virtual ~Application() = default;

  // Backend name ("gtk", "headless").
  virtual std::string backend() const = 0;

  // Queues a closure for the main thread (FIFO). False when the loop is gone.
  virtual bool post(std::function<void()> fn) = 0;
  virtual bool is_main_thread() const = 0;

  // Calls `ready` on the main thread whenever the descriptor can be read
  // (or has ended or failed), until it returns false. The descriptor stays
  // open until then. This one watches from a thread of its own and posts;
  // a backend whose loop polls descriptors watches it there.
  virtual bool watch_readable(int fd, std::function<bool()> ready);

  // Creates a window. Off the main thread the call is posted and waited for.
  virtual std::expected<std::shared_ptr<Window>, std::string> create_window(const WindowOptions& opts) = 0;
  virtual std::shared_ptr<Window> get_window(std::string_view label) const = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() const = 0;

  // The icon of the file's type as PNG bytes, about `size` pixels square.
  // Without an icon theme (headless): one embedded picture.
  virtual std::expected<std::string, std::string> file_icon(const std::string& path, unsigned size) const;

  // The content types the system gives a file by its name alone and by its
  // first bytes alone ("application/octet-stream" when it cannot tell). The
  // GTK backend asks the shared MIME database; the headless one knows the few
  // kinds the tests use.
  struct ContentTypes {
    std::string by_name, by_data;
  };
  virtual ContentTypes content_types(const std::string& name, std::string_view head) const;
  // The type is `super` or a kind of it (a DOCX of a ZIP archive, CSV of
  // plain text, everything of application/octet-stream).
  virtual bool content_type_is_a(const std::string& type, const std::string& super) const;

  // A picture of the file's content as PNG bytes, at most `size` pixels on
  // its longer side: the freedesktop thumbnail cache, then what the desktop
  // makes thumbnails with (a thumbnailer program runs at most `limit`). The
  // file is read from `fd`, the regular file `path` names. This form
  // (headless) reads the cache and draws PNG files itself; the error says
  // why there is none.
  virtual std::expected<std::string, std::string> file_thumbnail(const std::string& path, int fd, unsigned size,
                                                                 std::chrono::milliseconds limit) const;

  // Shows the file selected in the user's file manager (its FileManager1
  // service on the session bus), else opens the folder that holds it with
  // the system's opener. This form (headless) opens the folder.
  virtual std::expected<void, OpenError> reveal_file(const std::string& path);

  // While one is given, the session is asked to hold a logout for the user's
  // word (the desktop's session manager, else its portal), with the reason
  // shown to the user; none releases it. Main thread. This form (headless)
  // only records it.
  virtual void set_logout_inhibit(std::optional<LogoutInhibit> inhibit);
  std::optional<LogoutInhibit> logout_inhibit() const;

  virtual std::vector<Monitor> monitors() const = 0;
  virtual std::optional<Monitor> primary_monitor() const = 0;

  // Requests the exit with a code: raises ExitRequested with the code, then
  // Exit, then run() returns the code.
  virtual void exit(int code) = 0;
  virtual void set_activation_policy(ActivationPolicy policy) = 0;
  virtual ActivationPolicy activation_policy() const = 0;

  // The intercepted windows' web context, main thread: the certificate is
  // accepted for the host from now on.
  virtual void allow_intercept_certificate(const std::string& host, const std::string& pem) {}
  // The executable the web engine starts its network process from; empty
  // when it has none (headless).
  virtual std::string network_process_executable() const { return {}; }

  // Native dialogs, parented to the window a caller names.
  virtual Dialogs& dialogs() const = 0;

  // Installs a menu bar in the window, replacing the one it had; its items
  // raise menu events with the window's label. Any thread, never blocks.
  virtual std::expected<std::shared_ptr<MenuHandle>, std::string> set_window_menu(const std::string& label,
                                                                                   const MenuBar& bar) = 0;
  // The menu-bar icon: created visible, kept under its id until the exit.
  virtual std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray(TrayOptions opts) = 0;
  virtual std::shared_ptr<TrayIcon> find_tray(std::string_view id) const = 0;

  // Runs the loop: set-up first (once the loop is ready), then events until
  // the exit. Returns the exit code. An error of the set-up step is returned
  // as such.
  virtual std::expected<int, std::string> run(SetupFn setup) = 0;

  // Handlers, set before run().
  void set_command_handler(CommandHandler h) { command_handler_ = std::move(h); }
  // A plugin serves its own "plugin:NAME|..." commands, after the handler.
  void add_plugin(CommandHandler h) { plugins_.push_back(std::move(h)); }
  void set_access_check(AccessCheck c) { access_check_ = std::move(c); }
  // Without one, every page gets the call object (the access check still
  // refuses what it refuses).
  void set_page_trust(PageTrust t) { page_trust_ = std::move(t); }
  bool page_trusted(std::string_view label, std::string_view url) const {
    return !page_trust_ || page_trust_(label, url);
  }
  void set_run_event_handler(RunEventHandler h) { run_event_handler_ = std::move(h); }
  void set_window_event_handler(WindowEventHandler h) { window_event_handler_ = std::move(h); }
  void set_page_load_handler(PageLoadHandler h) { page_load_handler_ = std::move(h); }
  void set_menu_event_handler(MenuEventHandler h) { menu_event_handler_ = std::move(h); }
  void register_scheme(const std::string& scheme, SchemeHandler h) { schemes_[scheme] = std::move(h); }
  // Scripts for app-scheme pages only (the page API object), after the layer's own.
  void set_app_page_scripts(std::vector<std::string> scripts) { app_page_scripts_ = std::move(scripts); }
  void set_intercept_network(InterceptNetworkProvider p) { intercept_network_ = std::move(p); }
  void set_download_handler(DownloadHandler h) { download_handler_ = std::move(h); }

  // The common path of every page-to-native call: the access check, then the
  // handler, then the framework commands the layer serves itself (window
  // queries and close), then "not found". Backends call it on the main thread.
  void dispatch_command(const CommandRequest& req, Responder responder) const;

 protected:
  // The exit sequence both backends share: ExitRequested with the code, which
  // the program may prevent, then Exit. True when the loop is to end.
  bool emit_exit_request(std::optional<int> code) const {
    RunEvent ev{.kind = RunEventKind::ExitRequested, .code = code};
    emit_run_event(ev);
    if (ev.prevent_exit) return false;
    RunEvent done{.kind = RunEventKind::Exit, .code = code};
    emit_run_event(done);
    return true;
  }
  void emit_run_event(RunEvent& ev) const {
    if (run_event_handler_) run_event_handler_(ev);
  }
  void emit_window_event(WindowEvent& ev) const {
    if (window_event_handler_) window_event_handler_(ev);
  }
  void emit_page_load(const PageLoadEvent& ev) const {
    if (page_load_handler_) page_load_handler_(ev);
  }
  bool emit_download(DownloadEvent& ev) const { return download_handler_ ? download_handler_(ev) : true; }
  void emit_menu_event(const MenuEvent& ev) const {
    if (menu_event_handler_) menu_event_handler_(ev);
  }
  const SchemeHandler* scheme_handler(const std::string& scheme) const {
    auto it = schemes_.find(scheme);
    return it == schemes_.end() ? nullptr : &it->second;
  }
  const std::map<std::string, SchemeHandler>& schemes() const { return schemes_; }
  const std::vector<std::string>& app_page_scripts() const { return app_page_scripts_; }
  const InterceptNetworkProvider& intercept_network() const { return intercept_network_; }

 private:
  bool framework_command(const CommandRequest& req, const Responder& r) const;

  CommandHandler command_handler_;
  std::vector<CommandHandler> plugins_;
  AccessCheck access_check_;
  PageTrust page_trust_;
  RunEventHandler run_event_handler_;
  WindowEventHandler window_event_handler_;
  PageLoadHandler page_load_handler_;
  MenuEventHandler menu_event_handler_;
  std::map<std::string, SchemeHandler> schemes_;
  std::vector<std::string> app_page_scripts_;
  InterceptNetworkProvider intercept_network_;
  DownloadHandler download_handler_;
  mutable std::mutex inhibit_mu_;
  std::optional<LogoutInhibit> inhibit_;
};

// Runs fn on the application's main thread (at once when called there) and
// waits for its answer, at most `limit` when given.
template <typename T>
std::expected<T, NoReply> on_main(Application& app, std::function<T()> fn,
                                  std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  return run_on_main<T>([&app](std::function<void()> job) { return app.post(std::move(job)); }, app.is_main_thread(),
                        std::move(fn), limit);
}

// The backend chosen once at start-up: "headless" when ZANFO_BACKEND says so,
// else GTK. The GTK backend is loaded from its module here; it fails when the
// module cannot be loaded or there is no display.
std::expected<std::unique_ptr<Application>, std::string> make_application();
// Whether make_application() builds the GTK backend.
bool gtk_backend_chosen();

// SIGTERM and SIGINT that come before the event loop listens for them are
// kept (the default would end the process at once); the loop asks to exit
// once it runs. take_early_exit_signal() reads and clears the mark.
void keep_early_exit_signals();
bool take_early_exit_signal();

}  // namespace zanfo::platform
