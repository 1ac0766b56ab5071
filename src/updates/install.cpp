#include "updates/install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "context/config.h"
#include "context/url.h"
#include "platform/application.h"
#include "platform/opener.h"
#include "platform/runtime.h"
#include "platform/system.h"
#include "updates/check.h"
#include "updates/states.h"
#include "util/files.h"
#include "util/http.h"
#include "util/utf8.h"

namespace zanfo::updates {

namespace {

std::atomic<bool> INSTALLING{false};

struct InstallingFlag {
  ~InstallingFlag() { INSTALLING.store(false); }
};

bool file_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

std::string update_file_name(std::string_view url) {
  auto u = context::parse_url(url);
  if (!u || u->path.empty()) return std::string(DEFAULT_UPDATE_FILE);
  std::string_view path = u->path;
  std::string_view last = path.substr(path.rfind('/') + 1);
  std::string name;
  for (char c : last)
    if (file_name_char(c)) name += c;
  if (name.empty() || name.front() == '.') return std::string(DEFAULT_UPDATE_FILE);
  return name;
}

fs::path update_download_dir() {
  // The user's own folder, not the shared /tmp, where another user could
  // plant the folder or the partial file.
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) return fs::path(tmp) / "ZanfoPDF-update";
  if (auto cache = platform::app_cache_dir("ZanfoPDF-update")) return *cache;
  return platform::temp_dir() / ("ZanfoPDF-update-" + std::to_string(::geteuid()));
}

std::expected<void, std::string> prepare_download_dir(const fs::path& dir) {
  if (auto parent = dir.parent_path(); !parent.empty())
    if (auto made = util::create_dirs(parent); !made) return made;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(util::os_error_text(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(util::os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("cartella di download non sicura: {}", util::to_utf8_lossy(dir.string())));
  return {};
}

std::expected<void, std::string> install_pending_update(platform::Application& app, std::uint64_t limit) {
  if (INSTALLING.exchange(true)) return std::unexpected(std::string("installazione già in corso"));
  InstallingFlag running;

  std::optional<std::string> url;
  if (auto state = app.state<AppUpdate>()) {
    std::lock_guard l(state->mu);
    if (state->update.pending) url = state->update.pending->url;
  }
  if (!url) return std::unexpected(std::string("nessun aggiornamento disponibile"));
  if (!update_test_mode() && !is_allowed_update_url(*url))
    return std::unexpected(std::string("indirizzo del pacchetto non ammesso"));

  auto client = util::http::Client::create(
      {.max_redirects = 10, .connect_timeout = std::chrono::seconds(15), .timeout = std::chrono::milliseconds(0)});
  if (!client) return std::unexpected(client.error());

  fs::path dir = update_download_dir();
  std::string name = update_file_name(*url);
  fs::path final_path = dir / name;
  fs::path partial = dir / fmt::format("{}.part", name);

  std::optional<std::string> failure;
  int fd = -1;
  std::uint64_t total = 0;
  util::http::Handlers handlers;
  handlers.on_head = [&](const util::http::Head& head) {
    if (head.status >= 400 && head.status <= 599) {
      failure = fmt::format("HTTP status {} for {}", head.status, *url);
      return false;
    }
    // The folder and the partial file come only after a good answer.
    if (auto ready = prepare_download_dir(dir); !ready) {
      failure = ready.error();
      return false;
    }
    fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      failure = util::os_error_text(errno);
      return false;
    }
    return true;
  };
  handlers.on_data = [&](std::string_view chunk) {
    total += chunk.size();
    if (total > limit) {
      ::close(fd);
      fd = -1;
      ::unlink(partial.c_str());
      failure = "pacchetto troppo grande";
      return false;
    }
    if (!util::write_all(fd, chunk)) {
      failure = util::os_error_text(errno);
      return false;
    }
    return true;
  };
  util::http::Request req;
  req.url = *url;
  auto sent = (*client)->send(req, handlers);
  if (failure || !sent) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(failure ? *failure : sent.error().text);
  }
  if (fd < 0) return std::unexpected(std::string("nessuna risposta dal server"));
  if (::close(fd) != 0) return std::unexpected(util::os_error_text(errno));
  if (::rename(partial.c_str(), final_path.c_str()) != 0) return std::unexpected(util::os_error_text(errno));
  if (auto opened = platform::open_with_system(util::to_utf8_lossy(final_path.string())); !opened)
    return std::unexpected(opened.error().text);
  return {};
}

void install_app_update(platform::Application& app, const platform::CommandRequest&, const platform::Responder& r) {
  platform::runtime().spawn_blocking([&app, r] {
    if (auto done = install_pending_update(app); !done) return r.reject(done.error());
    r.resolve(nullptr);
  });
}

}  // namespace zanfo::updates
