// A 200-asset editor page through the loopback proxy the editor windows use
// (six client connections, as a webview opens per host), beside the same
// files served by a plain loopback HTTP server to the same client: the
// proxy's own hop (the files through the proxy from that server), the
// offline copy through the proxy, and for the record the offline copy
// through the interception core alone. Targets: both through the proxy
// <= 1.3x the server directly.
#include <curl/curl.h>
#include <httplib.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "editor_cache/store.h"
#include "lib/report.h"
#include "native/https/hooks.h"
#include "native/https/registry.h"
#include "native/https/transport.h"
#include "rete/editor_address.h"
#include "util/http.h"

using namespace zanfo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int ASSETS = 200;
constexpr int CONNECTIONS = 6;
constexpr int RUNS = 41;

// Counts what reaches the webview; every answer here is synchronous.
class CountingTask : public native::https::SchemeTask {
 public:
  std::size_t bytes = 0;
  int finished = 0;
  void respond_head(const std::string&, std::uint16_t, const HeaderList&) override {}
  void data(std::string_view chunk) override { bytes += chunk.size(); }
  void finish() override { ++finished; }
  void fail_offline() override {}
};

// The main thread the proxy reaches the cookie store and certificates on.
class MainThread {
 public:
  MainThread() : th_([this] { loop(); }) {}
  ~MainThread() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    th_.join();
  }
  bool post(std::function<void()> fn) {
    {
      std::lock_guard l(mu_);
      jobs_.push_back(std::move(fn));
    }
    cv_.notify_one();
    return true;
  }

 private:
  void loop() {
    for (;;) {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      fn();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread th_;
};

size_t count_bytes(char*, size_t size, size_t n, void* total) {
  *static_cast<std::size_t*>(total) += size * n;
  return size * n;
}

// The page, then the assets over `connections` kept-alive connections, with
// libcurl; through `proxy` when given, each request marked with the page as
// the web-process extension marks it.
std::size_t load_page(const std::string& page, const std::string& origin, const std::vector<std::string>& paths,
                      const std::string& proxy, const std::string& marked_page = "") {
  std::string mark = std::string(native::https::MAIN_DOCUMENT_HEADER) + ": " + (marked_page.empty() ? page : marked_page);
  curl_slist* headers = proxy.empty() ? nullptr : curl_slist_append(nullptr, mark.c_str());
  auto get = [&](CURL* e, const std::string& url, std::size_t& bytes) {
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, count_bytes);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &bytes);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_perform(e);
  };
  std::size_t first = 0;
  CURL* e = curl_easy_init();
  get(e, page, first);
  curl_easy_cleanup(e);
  std::atomic<std::size_t> bytes{first};
  std::atomic<int> next{0};
  std::vector<std::thread> conns;
  for (int c = 0; c < CONNECTIONS; ++c)
    conns.emplace_back([&] {
      CURL* h = curl_easy_init();
      std::size_t mine = 0;
      for (int i; (i = next++) < ASSETS;) get(h, origin + paths[static_cast<std::size_t>(i)], mine);
      curl_easy_cleanup(h);
      bytes += mine;
    });
  for (auto& t : conns) t.join();
  curl_slist_free_all(headers);
  return bytes.load();
}

}  // namespace

int main() {
  fs::path root = fs::temp_directory_path() / ("zanfo-offline-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "site" / "_next" / "static");
  std::mt19937 rng(7);
  std::vector<std::string> paths;
  std::string html = "<!DOCTYPE html><html><head>";
  std::size_t total = 0;
  for (int i = 0; i < ASSETS; ++i) {
    std::string path = "/_next/static/asset-" + std::to_string(i) + (i % 4 == 0 ? ".css" : ".js");
    std::size_t size = 2048 + rng() % 60000;
    std::string body(size, '\0');
    for (auto& c : body) c = static_cast<char>('a' + rng() % 26);
    std::ofstream(root / "site" / path.substr(1), std::ios::binary) << body;
    paths.push_back(path);
    html += "<script src=\"" + path + "\"></script>";
    total += size;
  }
  html += "</head></html>";
  std::ofstream(root / "site" / "editor", std::ios::binary) << html;

  httplib::Server server;
  server.set_mount_point("/", (root / "site").string());
  // Served as they are: the proxy's client asks for any encoding, and a
  // compressed answer would measure the server's compressor.
  server.set_file_extension_and_mimetype_mapping("js", "application/octet-stream");
  server.set_file_extension_and_mimetype_mapping("css", "application/octet-stream");
  // Without TCP_NODELAY each answer waits for the client's delayed ACK
  // (about 40 ms per head/body pair); accepted sockets inherit it.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread th([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string origin = "http://127.0.0.1:" + std::to_string(port);
  setenv("ZANFO_EDITOR", "dev", 1);
  setenv("ZANFO_EDITOR_DEV_ORIGIN", origin.c_str(), 1);
  const std::string page = rete::EDITOR_URL();

  // The offline copy holds the page and every asset, as the builder leaves it.
  auto made = editor_cache::make_editor_cache(root / "copy", page, nullptr);
  if (!made) return std::fprintf(stderr, "%s\n", made.error().c_str()), 1;
  editor_cache::EDITOR_CACHE.set(std::move(*made));
  auto cache = editor_cache::EDITOR_CACHE.get();
  cache->locks->refresh_started = true;  // no refresh during the measurement
  editor_cache::store_cache_entry(*cache, editor_cache::page_cache_key(*cache),
                                  {{{"content-type", "text/html"}}, html, 200});
  for (const auto& p : paths) {
    std::ifstream in(root / "site" / p.substr(1), std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), {});
    editor_cache::store_cache_entry(*cache, origin + p, {{{"content-type", "text/javascript"}}, body, 200});
  }
  auto hook = native::https::make_https_hook();
  HTTPS_HOOK.set(std::move(*hook));

  auto through_core = [&] {
    auto task = std::make_shared<CountingTask>();
    native::https::MainQueue main = [](std::function<void()> fn) {
      fn();
      return true;
    };
    native::https::start_url_scheme_task(main, task, make_hook_request(page, "GET", {}, "", page));
    for (const auto& p : paths)
      native::https::start_url_scheme_task(main, task, make_hook_request(origin + p, "GET", {}, "", page));
    return task->finished == ASSETS + 1 ? task->bytes : 0;
  };
  MainThread main;
  native::https::ProxyOptions opts;
  opts.main = [&main](std::function<void()> fn) { return main.post(std::move(fn)); };
  // The client is this process, where the program's proxy takes only its
  // WebKit network process.
  opts.accept_peer = [](const native::https::PeerProcess& p) { return p.pid == ::getpid(); };
  auto proxy = native::https::EditorProxy::start(std::move(opts));
  if (!proxy) return std::fprintf(stderr, "%s\n", proxy.error().c_str()), 1;
  const std::string proxy_url = (*proxy)->url();
  auto through_proxy = [&] { return load_page(page, origin, paths, proxy_url); };
  auto from_server = [&] { return load_page(page, origin, paths, ""); };
  // Marked as loads of a page that is not the editor: none is the copy's,
  // each goes to the server through the proxy's client.
  auto through_proxy_upstream = [&] { return load_page(page, origin, paths, proxy_url, origin + "/elsewhere"); };

  std::vector<double> core_ms, proxy_ms, server_ms, upstream_ms;
  std::size_t core_bytes = 0, proxy_bytes = 0, server_bytes = 0, upstream_bytes = 0;
  (void)through_core();
  (void)through_proxy();
  (void)from_server();
  (void)through_proxy_upstream();
  auto timed = [](auto&& load, std::size_t& bytes, std::vector<double>& ms) {
    auto t0 = Clock::now();
    bytes = load();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  };
  // Each run takes well under 0.1 s: many runs, the order turned every other
  // run, so that neither side always follows the other.
  for (int run = 0; run < RUNS; ++run) {
    timed(through_core, core_bytes, core_ms);
    if (run % 2) {
      timed(from_server, server_bytes, server_ms);
      timed(through_proxy, proxy_bytes, proxy_ms);
      timed(through_proxy_upstream, upstream_bytes, upstream_ms);
    } else {
      timed(through_proxy_upstream, upstream_bytes, upstream_ms);
      timed(through_proxy, proxy_bytes, proxy_ms);
      timed(from_server, server_bytes, server_ms);
    }
  }
  (*proxy)->stop();
  server.stop();
  th.join();
  fs::remove_all(root);
  if (core_bytes != server_bytes || proxy_bytes != server_bytes || upstream_bytes != server_bytes ||
      core_bytes != total + html.size()) {
    std::fprintf(stderr, "byte counts differ: core %zu, proxy %zu, upstream %zu, server %zu, files %zu\n", core_bytes,
                 proxy_bytes, upstream_bytes, server_bytes, total + html.size());
    return 1;
  }
  double c = bench::median(core_ms), p = bench::median(proxy_ms), s = bench::median(server_ms),
         u = bench::median(upstream_ms);
  std::printf("offline_copy_bench: editor page + %d assets (%.1f MiB), %d connections, medians of %d alternated runs\n",
              ASSETS, (total + html.size()) / 1048576.0, CONNECTIONS, RUNS);
  bench::ratio_row("the proxy's hop: the same files through the proxy from the server (no copy)", u, s, "ms", 1.3,
                   "the server directly");
  bench::ratio_row("offline copy through the loopback proxy", p, s, "ms", 1.3, "plain loopback server");
  bench::ratio_row("offline copy through the core alone", c, s, "ms", -1, "plain loopback server");
  return 0;
}
