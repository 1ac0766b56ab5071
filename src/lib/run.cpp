#include "lib/run.h"


#include <malloc.h>

#include <clocale>
#include <cstdlib>
#include <optional>

#include "about/services.h"
#include "commands/documents.h"
#include "commands/invoke_handler.h"
#include "commands/menu_state.h"
#include "commands/file_access.h"
#include "commands/received.h"
#include "commands/received_watcher.h"
#include "commands/recents.h"
#include "context/config.h"
#include "context/context.h"
#include "editor_cache/store.h"
#include "lib/documents.h"
#include "lib/hooks.h"
#include "menu/install.h"
#include "lib/launch_args.h"
#include "native/https/editor_transport.h"
#include "native/https/hooks.h"
#include "lib/setup.h"
#include "lib/states.h"
#include "lib/user_agent.h"
#include "mcp/bridge.h"
#include "mcp/bridge_commands.h"
#include "mcp/engine/engine.h"
#include "mcp/live/host.h"
#include "mcp/run_mode.h"
#include "mcp/server/state.h"
#include "pages/app_scheme.h"
#include "platform/application.h"
#include "platform/runtime.h"
#include "platform/single_instance.h"
#include "platform/system.h"
#include "rete/connectivity.h"
#include "rete/downloads.h"
#include "rete/editor_address.h"
#include "util/environment.h"
#include "util/http.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/text.h"

namespace zanfo {

RunMode choose_run_mode(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--mcp") return RunMode::Mcp;
  return RunMode::Desktop;
}

void collect_mcp_roots(std::vector<std::string>& roots, std::string_view value) {
  for (auto& piece : util::split(value, ':'))
    if (!piece.empty()) roots.push_back(std::move(piece));
}

std::vector<std::string> mcp_root_list(const std::vector<std::string>& args, const char* env_value) {
  std::vector<std::string> roots;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--root") {
      if (i + 1 >= args.size()) break;
      roots.push_back(args[++i]);
    } else if (a.starts_with("--root=")) {
      roots.push_back(a.substr(7));
    }
  }
  if (env_value) collect_mcp_roots(roots, env_value);
  for (auto& r : roots) r = util::from_start_directory(r);
  return roots;
}

std::string mcp_editor_address(std::string_view editor_url) {
  return util::replace_all(std::string(editor_url), "shell=zanfo-desktop", "shell=zanfo-mcp");
}

bool background_start(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--background") return true;
  return false;
}

std::vector<std::string> process_args(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(util::to_utf8_lossy(argv[i] ? argv[i] : ""));
  return args;
}

namespace {

// The desktop program's malloc arenas: a few, shared by all its threads
// (ours and the toolkit's), instead of one more for each thread that
// allocates; their blocks are small and seldom taken at once.
constexpr int DESKTOP_MALLOC_ARENAS = 4;

void install_access_check(platform::Application& app, const context::Context& ctx) {
  app.set_access_check([&ctx](std::string_view key, std::string_view label, std::string_view url) {
    return ctx.check(key, label, url);
  });
  app.set_page_trust([&ctx](std::string_view label, std::string_view url) { return ctx.grants_any(label, url); });
}

mcp::McpSetupCapture mcp_capture(const std::vector<std::string>& args) {
  const char* env_roots = std::getenv("ZANFO_MCP_ROOTS");
  return mcp::McpSetupCapture{
      .editor_address = mcp_editor_address(rete::EDITOR_URL()),
      .user_agent = user_agent(),
      .roots = mcp_root_list(args, env_roots),
      .bridge = nullptr,
  };
}

// The MCP mode in one process, on the application given (the tests' way; the
// program runs it as a session process and an engine process).
platform::SetupFn prepare_mcp(platform::Application& app, const context::Context& ctx,
                              const std::vector<std::string>& args) {
  mcp::McpSetupCapture capture = mcp_capture(args);
  capture.bridge = mcp::manage_bridge(app, capture.bridge);
  install_access_check(app, ctx);
  app.set_command_handler([&app](const platform::CommandRequest& req, const platform::Responder& r) {
    return mcp::mcp_invoke_handler(app, req, r);
  });
  app.set_run_event_handler([&app](platform::RunEvent& ev) { mcp::on_mcp_run_event(app, ev); });
  return [&app, capture] { return mcp::setup_mcp_app(capture, app); };
}

platform::SetupFn prepare_desktop(platform::Application& app, const context::Context& ctx,
                                  const std::vector<std::string>& args) {
  // The editor windows' loads go through the loopback proxy, started with the
  // first of them; the single instance is claimed by run() before the toolkit
  // loads, and the dialogs are the platform layer's.
  bool background = background_start(args);
  // A path the save dialog answered may then be written by save_file_as; one
  // the open dialog answered is handed over to the page.
  app.add_plugin(platform::dialog_plugin(
      app, [&app](const std::string& label, const std::string& path) { commands::record_save_choice(app, label, path); },
      [&app](const std::string&, const std::string& path) { record_handed_over(app, path); }));
  app.add_plugin(commands::file_access_plugin(ctx.fs_scope()));
  native::https::install_https_hook();
  native::https::install_editor_transport(app);
  app.set_download_handler([&app](platform::DownloadEvent& ev) { return rete::handle_download(app, ev); });
  app.register_scheme("zanfo", [&app](const platform::SchemeRequest& req) { return pages::serve_app_page(app, req); });
  manage_desktop_states(app);
  auto hooks = app.state<Hooks>();
  hooks->choose_start_page = rete::choose_start_page;
  hooks->init_offline_copy = [](platform::Application& a) {
    editor_cache::init_editor_cache([&a] { notify_cache_update(a); });
  };
  hooks->start_connectivity_watchdog = rete::start_connectivity_watchdog;
  hooks->add_recent = commands::add_recent;
  hooks->offline_copy_available = rete::offline_copy_available;
  hooks->recheck_after_page_load = rete::recheck_after_page_load;
  hooks->load_received_prefs = commands::load_app_received_prefs;
  hooks->apply_received_prefs = commands::apply_received_prefs;
  hooks->received_pdf_watcher = commands::received_pdf_watcher;
  hooks->start_live_host = [](platform::Application& a) {
    mcp::live::spawn_live_host(a, mcp::live::desktop_live_services());
  };
  hooks->assistant_title_suffix = commands::assistant_title_suffix;
  about::install_product_services(*hooks);
  menu::install_menu_hooks(app);
  install_access_check(app, ctx);
  app.set_command_handler([&app](const platform::CommandRequest& req, const platform::Responder& r) {
    return commands::invoke_handler(app, req, r);
  });
  app.set_run_event_handler([&app](platform::RunEvent& ev) { on_run_event(app, ev); });
  return [&app, background, args] {
    auto done = setup_app(app, background, args);
    // The HTTP library loads (and sets up its TLS library) while the first
    // window's web processes start, not in the first request's way. Not
    // earlier: it would hold the loader's lock against set-up's own loads.
    // Without a thread it loads when first needed.
    platform::spawn_detached([] {
      if (auto lib = util::http::init_library(); !lib) {
        util::logf("client http: {}", lib.error());
        std::abort();
      }
    });
    return done;
  };
}

}  // namespace

platform::SetupFn prepare_run(platform::Application& app, const context::Context& ctx,
                              const std::vector<std::string>& args) {
  if (choose_run_mode(args) == RunMode::Mcp) return prepare_mcp(app, ctx, args);
  return prepare_desktop(app, ctx, args);
}

std::expected<int, std::string> run_app(platform::Application& app, const context::Context& ctx,
                                        const std::vector<std::string>& args) {
  return app.run(prepare_run(app, ctx, args));
}

void run(int argc, char** argv) {
  // Secrets leave the environment before any thread or child can see it.
  util::take_secret_variables();
  // Relative folders given at start count from here.
  (void)util::start_directory();
  // The context is built on a thread of its own with an 8 MiB stack.
  std::optional<std::expected<context::Context, std::string>> slot;
  auto started = platform::run_on_thread_with_stack(8u * 1024 * 1024, [&slot] { slot = context::generate_context(); });
  if (!started) {
    util::logf("unable to create thread with 8MiB stack: {}", started.error());
    std::abort();
  }
  if (!slot || !*slot) {
    util::logf("the generated context failed while being built: {}", slot ? slot->error() : "no context");
    std::exit(101);
  }
  const context::Context& ctx = **slot;

  auto args = process_args(argc, argv);
  // The MCP session's engine process: the toolkit and the hidden window.
  if (mcp::engine::is_engine_start(args)) {
    if (platform::gtk_backend_chosen()) std::setlocale(LC_ALL, "");
    platform::end_process_now(mcp::engine::run_engine(ctx, mcp_capture(args)));
  }
  RunMode mode = choose_run_mode(args);
  // The desktop program ends on a signal in every state, also while it starts.
  if (mode == RunMode::Desktop) {
    platform::keep_early_exit_signals();
    mallopt(M_ARENA_MAX, DESKTOP_MALLOC_ARENAS);
  }

  // MCP mode: this process holds the session and never loads the toolkit;
  // the hidden window lives in an engine process it starts, and starts again
  // when the web engine takes it down. Termination signals go to the thread
  // that waits for them: they are blocked before any other thread starts.
  if (mode == RunMode::Mcp) {
    mcp::block_termination_signals();
    platform::end_process_now(mcp::run_mcp_session_process(mcp_capture(args)));
  }
  // A later desktop launch hands itself to the running program and ends.
  InstanceClaim instance = claim_single_instance(args);
  if (instance.handed) std::exit(0);
  if (instance.unanswered) {
    util::log_line(UNANSWERED_LAUNCH_TEXT);
    std::exit(1);
  }

  // The runtime's threads start while the toolkit loads: set-up would wait
  // for them on the main thread (without a thread: when first needed).
  platform::spawn_detached([] { (void)platform::runtime(); });
  // So does the settings folder's first check, which sets up its watches
  // (set-up's reads find them in place; without a thread the first read
  // does it). The folder is named here, on the main thread.
  if (auto settings = platform::app_data_path(ZANFO_BUNDLE_ID))
    platform::spawn_detached([dir = *settings] { (void)platform::shared_folder_problem(dir); });
  auto app = platform::make_application();
  if (!app) {
    util::logf("error while building Zanfo Veverid: {}", app.error());
    std::exit(1);
  }
  serve_later_launches(**app, instance);
  auto code = run_app(**app, ctx, args);
  if (instance.listener) instance.listener->release();
  if (!code) {
    util::logf("error while running Zanfo PDF: {}", code.error());
    std::abort();
  }
  // Everything the program owes was done in the loop's exit sequence; the
  // threads left (requests, the session, probes, the proxy, the webview's)
  // end with the process.
  platform::end_process_now(*code);
}

}  // namespace zanfo
