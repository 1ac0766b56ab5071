/*
 * Ties the loopback proxy's life to the application's. The provider installed here runs when the
 * application asks for an interceptor: it fills the proxy's options, starts it, keeps it in the
 * managed state and returns its address with the extension folder. When that state is destroyed,
 * the flag shared with the posting closure is cleared and the proxy stopped.
 */
#include "native/https/editor_transport.h"

#include <filesystem>

#include "native/https/hook.h"
#include "rete/editor_address.h"
#include "util/log.h"
#include "util/text.h"

namespace zanfo::native::https {

std::string web_extensions_dir() {
  // An unreadable link or a missing folder gives an empty string; the error_code overloads report
  // failure without throwing.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  auto dir = exe.parent_path() / "web-extensions";
  return std::filesystem::is_directory(dir, ec) ? dir.string() : std::string();
}

EditorTransport::~EditorTransport() {
  // Cleared before the stop, so a post tried while the proxy winds down returns false. The closure
  // in opts.main owns a share of the flag and can still read it after this state is gone.
  alive->store(false);
  if (proxy) proxy->stop();
}

void install_editor_transport(platform::Application& app) {
  if (!HTTPS_HOOK.get()) return;
  app.manage(std::make_shared<EditorTransport>());
  app.set_intercept_network([&app]() -> std::optional<platform::InterceptNetwork> {
    auto state = app.state<EditorTransport>();
    if (!state) return std::nullopt;
    ProxyOptions opts;
    // Posting stops with the application.
    opts.main = [&app, alive = state->alive](std::function<void()> fn) { return alive->load() && app.post(std::move(fn)); };
    opts.allow_certificate = [&app](const std::string& host, const std::string& pem) {
      app.allow_intercept_certificate(host, pem);
    };
    opts.early_keys = util::ascii_lower(rete::EDITOR_URL()).starts_with("https:");
    // The network process is known by the file it runs, looked at once.
    std::string network = app.network_process_executable();
    opts.network_process = file_identity(network);
    if (!opts.network_process)
      util::logf("[https] network process of the web engine not found ({}): the proxy serves nobody",
                 network.empty() ? "no path" : network);
    auto proxy = EditorProxy::start(std::move(opts));
    if (!proxy) {
      util::logf("[https] {}", proxy.error());
      return std::nullopt;
    }
    state->proxy = *proxy;
    platform::InterceptNetwork net;
    net.proxy_url = state->proxy->url();
    net.extensions_dir = web_extensions_dir();
    return net;
  });
}

}  // namespace zanfo::native::https
