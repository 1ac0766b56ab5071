/*
 * Downloads the pending update's package and opens it with the system's installer.
 * install_pending_update takes the address from the shared AppUpdate state, follows redirects
 * itself so that every hop passes the address rule, and streams the body to a ".part" file. The
 * HTTP handlers report back through shared locals: redirect, failure, fd and total, which the loop
 * reads after each send. The file gets its final name only after a complete download and a clean
 * close. One process-wide flag allows a single install at a time.
 */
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
#include "util/test_switches.h"
#include "util/utf8.h"

namespace zanfo::updates {

namespace {

std::atomic<bool> INSTALLING{false};

// Clears the flag on every way out of install_pending_update, including the many early returns.
struct InstallingFlag {
  ~InstallingFlag() { INSTALLING.store(false); }
};

bool file_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

// The name is built from permitted characters of the last path segment only, so it holds no
// separator and cannot leave the download folder: "zanfo+1.deb" becomes "zanfo1.deb". A name that
// ends up empty or starts with a dot, such as "..", is replaced by the default.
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

// An empty TMPDIR counts as unset. The last resort lies in the shared temporary folder, so the
// user id in its name keeps users apart.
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
  // A folder left by an earlier run is normal, so EEXIST passes here and the checks below decide
  // whether it can be used. A new folder is open to its owner only.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(util::os_error_text(errno));
  struct stat st {};
  // lstat does not follow links, so a symbolic link under this name fails the folder test even if
  // it points to a folder. The owner must be the current user, because another owner could swap
  // the files inside.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(util::os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("cartella di download non sicura: {}", util::to_utf8_lossy(dir.string())));
  return {};
}

// A relative location is resolved against the current address: from ".../a/x.deb", "y.deb" leads
// to ".../a/y.deb". The rule is then applied to the serialized result, the very text that is
// requested next. Nothing is returned for a refused hop.
std::optional<std::string> next_package_address(std::string_view first, std::string_view current,
                                                std::string_view location, bool test_mode) {
  auto base = context::parse_url(current);
  if (!base) return std::nullopt;
  auto resolved = context::resolve_url(*base, location);
  if (!resolved) return std::nullopt;
  std::string next = resolved->serialize();
  if (!test_mode) return is_allowed_update_url(next) ? std::optional(next) : std::nullopt;
#if ZANFO_TEST_SWITCHES
  // In test mode the first address may be on any host: a hop keeps its host
  // and port, never goes from https to http, and names a package.
  auto from = context::parse_web_url(first), at = context::parse_web_url(current), to = context::parse_web_url(next);
  if (!from || !at || !to || to->opaque_path || !to->host) return std::nullopt;
  // The scheme is compared with the current hop, the host and port with the first address, so a
  // chain that has reached https stays there and cannot drift to another host step by step.
  if (to->scheme != "https" && (to->scheme != "http" || at->scheme == "https")) return std::nullopt;
  if (to->host != from->host || to->port != from->port) return std::nullopt;
  if (!is_package_path(to->path)) return std::nullopt;
  return next;
#else
  return std::nullopt;
#endif
}

std::expected<void, std::string> install_pending_update(platform::Application& app, std::uint64_t limit,
                                                        std::chrono::milliseconds time_limit) {
  // exchange returns the old value, so of two simultaneous calls only one goes on. The guard must
  // come after this test: otherwise a refused call would clear the flag of the running one.
  if (INSTALLING.exchange(true)) return std::unexpected(std::string("installazione già in corso"));
  InstallingFlag running;

  // The address is copied under the lock and the lock released, so a long download does not hold
  // up checks or offers.
  std::optional<std::string> url;
  if (auto state = app.state<AppUpdate>()) {
    std::lock_guard l(state->mu);
    if (state->update.pending) url = state->update.pending->url;
  }
  if (!url) return std::unexpected(std::string("nessun aggiornamento disponibile"));
  const bool test_mode = update_test_mode();
  if (!is_package_url(*url)) return std::unexpected(std::string(REFUSED_ADDRESS));

  // Redirects are followed here, each hop checked again.
  auto client = util::http::Client::create(
      {.max_redirects = 0, .connect_timeout = std::chrono::seconds(15), .timeout = time_limit});
  if (!client) return std::unexpected(client.error());
  // Set once for the whole install, so all redirects share the same time. The steady clock is not
  // moved by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  auto late = [&] { return std::chrono::steady_clock::now() >= deadline; };
  const std::string too_slow = fmt::format("download non finito entro {} s",
                                           std::chrono::duration_cast<std::chrono::seconds>(time_limit).count());

  fs::path dir = update_download_dir();
  std::string name = update_file_name(*url);
  fs::path final_path = dir / name;
  fs::path partial = dir / fmt::format("{}.part", name);

  std::string address = *url;
  std::optional<std::string> failure, redirect;
  int fd = -1;
  std::uint64_t total = 0;
  util::http::Handlers handlers;
  // Returning false ends the transfer; redirect or failure tells the loop why.
  handlers.on_head = [&](const util::http::Head& head) {
    if (head.status >= 300 && head.status <= 399) {
      if (auto location = head.first("location")) {
        redirect = *location;
        return false;
      }
    }
    if (head.status >= 400 && head.status <= 599) {
      failure = fmt::format("HTTP status {} for {}", head.status, address);
      return false;
    }
    // The folder and the partial file come only after a good answer.
    if (auto ready = prepare_download_dir(dir); !ready) {
      failure = ready.error();
      return false;
    }
    // O_TRUNC discards what an earlier attempt left behind, and O_NOFOLLOW makes the open fail on
    // a symbolic link instead of writing to its target.
    fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      failure = util::os_error_text(errno);
      return false;
    }
    return true;
  };
  handlers.on_data = [&](std::string_view chunk) {
    // Counted before writing, so the file never grows past the limit: with a limit of 100, chunks
    // of 60 and 50 make 110 and the second is not written. Setting fd to -1 keeps the loop from
    // closing it a second time.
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
  handlers.stop = [&] {
    if (!late()) return false;
    failure = too_slow;
    return true;
  };

  for (int hops = 0;; ++hops) {
    redirect.reset();
    util::http::Request req;
    req.url = address;
    auto sent = (*client)->send(req, handlers);
    // Tested before sent, because on_head breaks off a redirect answer itself and that must not
    // count as a failed download.
    if (redirect && !failure) {
      // hops counts the redirects already followed: with a maximum of 3, the fourth redirect is
      // refused.
      if (hops == MAX_UPDATE_REDIRECTS) return std::unexpected(std::string("troppi reindirizzamenti"));
      auto next = next_package_address(*url, address, *redirect, test_mode);
      if (!next) return std::unexpected(std::string(REFUSED_ADDRESS));
      address = std::move(*next);
      continue;
    }
    // The client's own time limit can end the request before the stop handler notices; both cases
    // then give the same message.
    if (!failure && !sent && late()) failure = too_slow;
    if (failure || !sent) {
      if (fd >= 0) ::close(fd);
      return std::unexpected(failure ? *failure : sent.error().text);
    }
    break;
  }
  if (fd < 0) return std::unexpected(std::string("nessuna risposta dal server"));
  // close can report a write error that was held back until now, so the file is not renamed before
  // it succeeds.
  if (::close(fd) != 0) return std::unexpected(util::os_error_text(errno));
  // Both names are in the same folder, so the rename replaces an older package in one step and the
  // final name never shows a partial download.
  if (::rename(partial.c_str(), final_path.c_str()) != 0) return std::unexpected(util::os_error_text(errno));
  // Linux: the system opens the package in its installer.
  if (auto opened = platform::open_with_system(util::to_utf8_lossy(final_path.string())); !opened)
    return std::unexpected(opened.error().text);
  return {};
}

// Resolving means that the package was handed to the system, not that it is installed. The pending
// update stays stored, so another call downloads it again.
void install_app_update(platform::Application& app, const platform::CommandRequest&, const platform::Responder& r) {
  platform::runtime().spawn_blocking(platform::Pool::Network, [&app, r] {
    if (auto done = install_pending_update(app); !done) return r.reject(done.error());
    r.resolve(nullptr);
  });
}

}  // namespace zanfo::updates
