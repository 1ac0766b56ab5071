#include "native/https/editor_transport.h"

#include <filesystem>

#include "native/https/hook.h"
#include "util/log.h"

namespace zanfo::native::https {

Cookie cookie_from_web(const platform::WebCookie& c) {
  Cookie out{c.name, c.value, c.domain, c.path, std::nullopt, c.secure, c.http_only};
  if (c.expires) out.expires = std::chrono::system_clock::time_point(std::chrono::seconds(*c.expires));
  return out;
}

platform::WebCookie cookie_to_web(const Cookie& c) {
  platform::WebCookie out{c.name, c.value, c.domain, c.path, std::nullopt, c.secure, c.http_only};
  if (c.expires)
    out.expires = std::chrono::duration_cast<std::chrono::seconds>(c.expires->time_since_epoch()).count();
  return out;
}

std::string web_extensions_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  auto dir = exe.parent_path() / "web-extensions";
  return std::filesystem::is_directory(dir, ec) ? dir.string() : std::string();
}

EditorTransport::~EditorTransport() {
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
    opts.all_cookies = [&app](std::function<void(std::vector<Cookie>)> reply) {
      app.intercept_cookies([reply = std::move(reply)](std::vector<platform::WebCookie> found) {
        std::vector<Cookie> out;
        for (const auto& c : found) out.push_back(cookie_from_web(c));
        reply(std::move(out));
      });
    };
    opts.add_cookies = [&app](std::vector<Cookie> cookies, std::function<void()> done) {
      std::vector<platform::WebCookie> out;
      for (const auto& c : cookies) out.push_back(cookie_to_web(c));
      app.add_intercept_cookies(std::move(out), std::move(done));
    };
    auto proxy = EditorProxy::start(std::move(opts));
    if (!proxy) {
      util::logf("[https] {}", proxy.error());
      return std::nullopt;
    }
    state->proxy = *proxy;
    platform::InterceptNetwork net;
    net.proxy_url = state->proxy->url();
    net.extensions_dir = web_extensions_dir();
    net.cookies_changed = [proxy = std::weak_ptr<EditorProxy>(state->proxy)] {
      if (auto p = proxy.lock()) p->cookies_changed();
    };
    return net;
  });
}

}  // namespace zanfo::native::https
