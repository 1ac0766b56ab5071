#include "mcp/run_mode.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "context/url.h"
#include "mcp/bridge.h"
#include "mcp/engine/engine.h"
#include "mcp/server/outputs.h"
#include "mcp/server/session.h"
#include "platform/application.h"
#include "platform/runtime.h"
#include "util/log.h"
#include "util/test_switches.h"

namespace zanfo::mcp {

std::shared_ptr<bridge::Bridge> manage_bridge(platform::Application& app, std::shared_ptr<bridge::Bridge> bridge) {
  auto b = bridge ? std::move(bridge) : bridge::Bridge::create();
  if (!app.manage(b)) {
    util::log_line("state bridge::Bridge is already managed");
    std::abort();
  }
  return b;
}

std::expected<void, std::string> setup_mcp_window(const McpSetupCapture& capture, platform::Application& app) {
  app.set_activation_policy(platform::ActivationPolicy::Accessory);
  if (!context::parse_url(capture.editor_address)) return std::unexpected(std::string("url editor non valido"));
  std::shared_ptr<bridge::Bridge> b = capture.bridge ? capture.bridge : app.state<bridge::Bridge>();
  if (!b) return std::unexpected(std::string("bridge::Bridge is not managed"));

  // Hooks first, so that the window's first load is seen.
  app.set_page_load_handler([&app, b](const platform::PageLoadEvent& ev) {
    if (ev.label == bridge::MCP_EDITOR_LABEL) bridge::mcp_editor_on_page_load(*b, app, ev);
  });
  app.set_window_event_handler([&app, b](platform::WindowEvent& ev) { on_mcp_window_event(app, *b, ev); });
  b->set_page_loader([&app, address = capture.editor_address] {
    if (auto w = app.get_window(bridge::MCP_EDITOR_LABEL)) w->navigate(address);
  });

  if (auto w = app.create_window(mcp_editor_window_options(capture)); !w) return std::unexpected(w.error());
  return {};
}

platform::WindowOptions mcp_editor_window_options(const McpSetupCapture& capture) {
  platform::WindowOptions opts;
  opts.label = bridge::MCP_EDITOR_LABEL;
  opts.url = capture.editor_address;
  opts.title = "Zanfo MCP";
  opts.visible = false;
  opts.focused = false;
  opts.user_agent = capture.user_agent;
  opts.init_scripts = {std::string(bridge::mcp_bridge_host_script())};
  return opts;
}

std::expected<void, std::string> setup_mcp_app(const McpSetupCapture& capture, platform::Application& app) {
  if (auto r = setup_mcp_window(capture, app); !r) return r;
  std::shared_ptr<bridge::Bridge> b = capture.bridge ? capture.bridge : app.state<bridge::Bridge>();
  auto slot = std::make_shared<server::AppSlot>();
  (void)slot->attach(app);
  // The server state carries this process's trace; the session runs on its own.
  server::start_mcp_session(server::make_mcp_server(slot, b, capture.roots));
  return {};
}

namespace {

// The longest a session takes to end on a termination signal.
constexpr std::chrono::seconds SESSION_END_LIMIT{10};

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void block_termination_signals() {
  sigset_t set = termination_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int run_mcp_session_process(const McpSetupCapture& capture) {
  struct End {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<int> code;
    void set(int c) {
      std::lock_guard l(mu);
      if (!code) code = c;
      cv.notify_all();
    }
  };
  auto end = std::make_shared<End>();
  auto finish = [end](int code) { end->set(code); };

  auto b = capture.bridge ? capture.bridge : bridge::Bridge::create();
  // The server, once made: an engine that cannot start ends its session.
  struct Later {
    std::mutex mu;
    std::shared_ptr<server::McpServer> server;
    std::optional<std::string> why;
  };
  auto later = std::make_shared<Later>();
  engine::EngineHost::Options options;
  options.cannot_start = [later](std::string why) {
    std::lock_guard l(later->mu);
    if (later->server)
      later->server->stop.request(std::move(why));
    else
      later->why = std::move(why);
  };
  // A test switch (test builds only): the page's limit for running no script.
  if (const char* busy = ZANFO_TEST_ENV("ZANFO_TEST_MCP_PAGE_BUSY_MS"))
    if (long ms = std::atol(busy); ms > 0) options.page_busy = std::chrono::milliseconds(ms);
  // The running program's own file, even when it was replaced since.
  options.file = "/proc/self/exe";
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  options.argv = {ec ? std::string("zanfo-pdf") : exe.string(), engine::ENGINE_FLAG};
  options.end_process = finish;
  auto host = engine::EngineHost::start(b, std::move(options));
  auto mcp = server::make_mcp_server(host, b, capture.roots, finish);
  {
    std::lock_guard l(later->mu);
    later->server = mcp;
    if (later->why) mcp->stop.request(std::move(*later->why));
  }
  server::start_mcp_session(mcp);

  // Without it a signal could not end the session: start-up ends.
  if (!platform::spawn_detached([end, mcp] {
    sigset_t stop = termination_signals();
    int sig = 0;
    while (::sigwait(&stop, &sig) != 0) {
    }
    // The session answers the calls under way, writes its end and ends the
    // process; should it not in time, this does.
    if (mcp->stop.request(std::nullopt)) std::this_thread::sleep_for(SESSION_END_LIMIT);
    // No output is left half-written in the user's folders.
    server::end_output_writes(server::OUTPUT_WRITES_GRACE);
    end->set(0);
  }))
    std::abort();

  int code;
  {
    std::unique_lock l(end->mu);
    end->cv.wait(l, [&] { return end->code.has_value(); });
    code = *end->code;
  }
  host->stop();
  return code;
}

void on_mcp_run_event(platform::Application&, platform::RunEvent& ev) {
  // SIGTERM and the session's own end both come here: outputs being written
  // are stopped and their temporary files removed before the process ends.
  if (ev.kind == platform::RunEventKind::ExitRequested) server::end_output_writes(server::OUTPUT_WRITES_GRACE);
}

void on_mcp_window_event(platform::Application& app, bridge::Bridge& b, platform::WindowEvent& ev) {
  if (ev.label != bridge::MCP_EDITOR_LABEL) return;
  if (ev.kind == platform::WindowEventKind::WebProcessEnded) return bridge::mcp_editor_process_ended(b);
  if (ev.kind != platform::WindowEventKind::Destroyed) return;
  bridge::mcp_editor_destroyed(b);
  app.exit(0);
}

}  // namespace zanfo::mcp
