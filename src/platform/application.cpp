/*
 * Holds the behaviour that application backends can inherit or share, and picks the backend at
 * start-up. A page's command enters dispatch_command, which hands it down a chain until one stage
 * answers or the last one rejects it. The file methods work from names, leading bytes and an open
 * descriptor, without asking a desktop service. Descriptor watches block on a thread of their own
 * but run their callback on the main thread. The early signal mark is process-wide and sits
 * outside the class, so it can be set before an application exists.
 */
#include "platform/application.h"

#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gtk/gtk_backend.h"
#include "util/assets.h"
#include "util/files.h"
#include "util/text.h"
#include "util/utf8.h"
#include "platform/headless/headless.h"
#include "platform/runtime.h"
#include "platform/thumbnails.h"

namespace zanfo::platform {

namespace {

// This type is what a signal handler may portably write; a lock or an allocation is not permitted
// there.
volatile std::sig_atomic_t early_exit_signal = 0;

// Both signals set the same mark, so which one came, or how many, is not kept.
extern "C" void mark_exit_signal(int) { early_exit_signal = 1; }

}  // namespace

void keep_early_exit_signals() {
  // Zeroed flags leave SA_RESTART off, so a blocking call that the signal interrupts can fail with
  // EINTR.
  struct sigaction sa {};
  sa.sa_handler = mark_exit_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

bool take_early_exit_signal() {
  bool marked = early_exit_signal != 0;
  early_exit_signal = 0;
  return marked;
}

bool Application::watch_readable(int fd, std::function<bool()> ready) {
  // poll() ignores a negative descriptor, so with no timeout the thread would wait forever.
  if (fd < 0) return false;
  // The thread keeps a bare `this`, so the application must outlive the watch.
  return spawn_detached([this, fd, ready = std::move(ready)] {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // The returned events are not examined: hang-up and error also lead to `ready`. It must
      // return false at the end of the stream, or poll() reports the same condition at once and
      // the loop spins.
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The descriptor is polled again only once `ready` has read from it;
      // a task dropped unrun (or one that threw) ends the watch.
      auto more = on_main<bool>(*this, [&ready] { return ready(); });
      if (!more || !*more) return;
    }
  });
}

// Path and size are ignored, so the picture keeps its embedded dimensions whatever is asked.
std::expected<std::string, std::string> Application::file_icon(const std::string&, unsigned) const {
  return std::string(assets::asset("icons/file.png"));
}

std::expected<std::string, std::string> Application::file_thumbnail(const std::string& path, int fd, unsigned size,
                                                                   std::chrono::milliseconds) const {
  // The cache comes first because it can serve kinds of file that cannot be drawn here.
  if (auto cached = cached_thumbnail(path, fd, size)) return fit_png(std::move(*cached), size);
  // A PNG file is its own picture.
  char head[8] = {};
  // pread() leaves the descriptor's offset where it was. A file under 8 bytes, or a failed read,
  // gives another count and ends in the error below.
  if (::pread(fd, head, sizeof head, 0) == 8 && std::string_view(head, 8) == "\x89PNG\r\n\x1a\n") {
    auto bytes = util::read_open_file(fd);
    if (!bytes) return std::unexpected(bytes.error());
    return fit_png(std::move(*bytes), size);
  }
  return std::unexpected(std::string("no thumbnail for this kind of file"));
}

std::expected<void, OpenError> Application::reveal_file(const std::string& path) {
  // A bare name such as "a.png" has an empty parent, which becomes "."; "/tmp/a.png" gives "/tmp".
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  return open_with_system(folder.empty() ? std::string(".") : folder.string());
}

void Application::set_logout_inhibit(std::optional<LogoutInhibit> inhibit) {
  std::lock_guard l(inhibit_mu_);
  inhibit_ = std::move(inhibit);
}

std::optional<LogoutInhibit> Application::logout_inhibit() const {
  // The copy is made under the lock, so the caller's value stays whole if another thread replaces
  // the record.
  std::lock_guard l(inhibit_mu_);
  return inhibit_;
}

namespace {

// The length test must come first, since substr() throws when `at` is past the end. "WEBP" at 8
// needs at least 12 bytes.
bool starts(std::string_view head, std::string_view magic, std::size_t at = 0) {
  return head.size() >= at + magic.size() && head.substr(at, magic.size()) == magic;
}

}  // namespace

// The two answers are independent and may differ: a DOCX is a Word type by name but
// application/zip by data. content_type_is_a() can relate such a pair.
Application::ContentTypes Application::content_types(const std::string& name, std::string_view head) const {
  static constexpr std::pair<std::string_view, std::string_view> GLOBS[] = {
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"docm", "application/vnd.ms-word.document.macroEnabled.12"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"zip", "application/zip"},
      {"md", "text/markdown"},
      {"markdown", "text/markdown"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"sh", "application/x-shellscript"},
      {"desktop", "application/x-desktop"},
      {"deb", "application/vnd.debian.binary-package"},
  };
  ContentTypes t{"application/octet-stream", "application/octet-stream"};
  auto dot = name.rfind('.');
  // A leading dot is no extension (".txt" stays unknown), nor is a dot in a folder name
  // ("a.d/file"). "Report.PDF" is looked up as "pdf".
  if (dot != std::string::npos && dot > 0 && name.find('/', dot) == std::string::npos) {
    std::string ext = util::ascii_lower(std::string_view(name).substr(dot + 1));
    for (const auto& [e, type] : GLOBS)
      if (ext == e) t.by_name = type;
  }
  // Signatures go before the text test, because a PDF header, a script or a desktop entry can also
  // be valid text. RIFF is a container for other formats too, hence the second check at 8. The ELF
  // literal is split because "E" would otherwise be read as a hex digit of the escape. An empty
  // head keeps the default type.
  if (starts(head, "%PDF-")) t.by_data = "application/pdf";
  else if (starts(head, "\x89PNG\r\n\x1a\n")) t.by_data = "image/png";
  else if (starts(head, "\xff\xd8\xff")) t.by_data = "image/jpeg";
  else if (starts(head, "GIF8")) t.by_data = "image/gif";
  else if (starts(head, "RIFF") && starts(head, "WEBP", 8)) t.by_data = "image/webp";
  else if (starts(head, "PK\x03\x04")) t.by_data = "application/zip";
  else if (starts(head, "\x7f" "ELF")) t.by_data = "application/x-executable";
  else if (starts(head, "#!")) t.by_data = "application/x-shellscript";
  else if (starts(head, "[Desktop Entry]")) t.by_data = "application/x-desktop";
  else if (starts(head, "!<arch>")) t.by_data = "application/vnd.debian.binary-package";
  else if (!head.empty() && head.find('\0') == std::string_view::npos && util::is_valid_utf8(head))
    t.by_data = starts(head, "<html") || starts(head, "<!DOCTYPE html") ? "text/html" : "text/plain";
  return t;
}

// Direction matters: text/csv is a text/plain, not the reverse. A `super` without a rule here
// matches only itself.
bool Application::content_type_is_a(const std::string& type, const std::string& super) const {
  if (type == super || super == "application/octet-stream") return true;
  if (super == "text/plain") return type.starts_with("text/") || type == "application/x-shellscript";
  if (super == "application/zip") return type.starts_with("application/vnd.openxmlformats") || type.starts_with("application/vnd.ms-word");
  return false;
}

void Application::dispatch_command(const CommandRequest& req, Responder responder) const {
  // Without an access check every command is refused, the opposite of page_trusted(), which then
  // accepts every page.
  if (!access_check_) {
    responder.reject(fmt::format("Command {} not allowed by ACL", req.name));
    return;
  }
  // A value here is the refusal text; no value lets the command on.
  if (auto refused = access_check_(req.name, req.window_label, req.page_url)) {
    responder.reject(*refused);
    return;
  }
  // Returning true claims the request. A handler that returns false must leave the responder
  // unanswered, since a later stage will answer it. Plugins are asked in the order they were
  // added.
  if (command_handler_ && command_handler_(req, responder)) return;
  for (const auto& plugin : plugins_)
    if (plugin(req, responder)) return;
  if (framework_command(req, responder)) return;
  responder.reject(command_not_found_text(req.name));
}

// The window module's queries and close, always about the calling window.
bool Application::framework_command(const CommandRequest& req, const Responder& r) const {
  constexpr std::string_view prefix = "plugin:window|";
  if (!std::string_view(req.name).starts_with(prefix)) return false;
  std::string_view what = std::string_view(req.name).substr(prefix.size());
  static const std::vector<std::string_view> known = {
      "close",          "title",          "inner_size",   "outer_size",   "inner_position",
      "outer_position", "scale_factor",   "is_visible",   "is_focused",   "is_maximized",
      "is_minimized"};
  // Checked before the window lookup, so an unlisted command ends as "not found" even when its
  // window is missing too.
  if (std::find(known.begin(), known.end(), what) == known.end()) return false;
  auto w = get_window(req.window_label);
  if (!w) {
    r.reject(fmt::format("window not found: {}", req.window_label));
    // Rejected still counts as handled; false would make the caller reject a second time.
    return true;
  }
  auto size = [](PhysicalSize s) { return Json{{"width", s.width}, {"height", s.height}}; };
  auto pos = [](PhysicalPosition p) { return Json{{"x", p.x}, {"y", p.y}}; };
  if (what == "close") {
    w->close();
    r.resolve(nullptr);
  } else if (what == "title") {
    r.resolve(w->title());
  } else if (what == "inner_size") {
    r.resolve(size(w->inner_size()));
  } else if (what == "outer_size") {
    r.resolve(size(w->outer_size()));
  } else if (what == "inner_position") {
    r.resolve(pos(w->inner_position()));
  } else if (what == "outer_position") {
    r.resolve(pos(w->outer_position()));
  } else if (what == "scale_factor") {
    r.resolve(w->scale_factor());
  } else if (what == "is_visible") {
    r.resolve(w->is_visible());
  } else if (what == "is_focused") {
    r.resolve(w->is_focused());
  } else if (what == "is_maximized") {
    r.resolve(w->is_maximized());
  } else {
    // Reached by elimination: a name added to `known` without its own branch would be answered
    // with this value.
    r.resolve(w->is_minimized());
  }
  return true;
}

bool gtk_backend_chosen() {
  const char* b = std::getenv("ZANFO_BACKEND");
  // The match is exact: unset, empty or "Headless" all choose GTK.
  return !(b && std::string(b) == "headless");
}

std::expected<std::unique_ptr<Application>, std::string> make_application() {
  if (!gtk_backend_chosen()) return std::unique_ptr<Application>(std::make_unique<HeadlessApplication>());
  // A GTK failure goes to the caller as it is, with no fall back to headless.
  return gtk::make_gtk_application();
}

}  // namespace zanfo::platform
