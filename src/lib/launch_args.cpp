/*
 * Turns argument lists into windows, and carries the lists of later launches to the main thread.
 * claim_single_instance runs first, since its listener is what serve_later_launches needs. Each
 * later list then passes through on_second_instance into the LAUNCH_ARGS queue, and
 * drain_launch_args hands it to handle_launch_args, one list per posted task. The queue is guarded
 * by LAUNCH_ARGS.mu, while worker_active keeps a single chain of drain tasks going at a time.
 */
#include "lib/launch_args.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "context/config.h"
#include "context/url.h"
#include "lib/documents.h"
#include "lib/editor_windows.h"
#include "commands/states.h"
#include "lib/hooks.h"
#include "updates/states.h"
#include "lib/page_commands.h"
#include "lib/states.h"
#include "lib/windows.h"
#include "platform/application.h"
#include "platform/opener.h"
#include "platform/runtime.h"
#include "platform/single_instance.h"
#include "rete/editor_address.h"
#include "util/log.h"
#include "util/text.h"
#include "util/paths.h"

namespace zanfo {

std::string_view link_env_name(LinkEnv env) { return env == LinkEnv::Dev ? "Dev" : "Prod"; }

bool has_arg(const std::vector<std::string>& args, std::string_view flag) {
  std::string want = util::ascii_lower(flag);
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i].size() == want.size() && util::ascii_lower(args[i]) == want) return true;
  return false;
}

bool is_editor_link_path(std::string_view path) { return path == "/editor" || path == "/editor/"; }

bool is_dev_link(std::string_view query) {
  for (const auto& [name, value] : context::form_pairs(query))
    if (name == "env" && value == "dev") return true;
  return false;
}

namespace {

// An origin that does not parse gives an empty text, which matches no link because
// classify_deep_link refuses an empty host before it compares.
std::string origin_host(const std::string& origin) {
  auto url = context::parse_web_url(origin);
  return url && url->host ? *url->host : std::string();
}

}  // namespace

std::optional<LinkEnv> classify_deep_link(std::string_view text) {
  std::string_view trimmed = util::trim_white_space(text);
  // The limit counts bytes after trimming: 2048 pass, 2049 do not.
  if (trimmed.size() > DEEP_LINK_MAX_BYTES) return std::nullopt;
  std::string lower = util::ascii_lower(trimmed);
  // Ordinary file paths and options end here, before any URL parsing.
  if (!lower.starts_with("https://") && !lower.starts_with("zanfo-pdf:")) return std::nullopt;
  auto url = context::parse_web_url(trimmed);
  if (!url) return std::nullopt;
  if (!url->username.empty() || url->password) return std::nullopt;

  if (url->scheme == LINK_SCHEME) {
    // Host and path are joined because the word may land in either: host "editor" with an empty
    // path gives "/editor", and no host with path "/editor" gives "//editor", which is collapsed
    // to "/editor".
    std::string path = util::replace_all("/" + url->host.value_or("") + url->path, "//", "/");
    if (!is_editor_link_path(path)) return std::nullopt;
    return is_dev_link(url->query.value_or("")) ? LinkEnv::Dev : LinkEnv::Prod;
  }
  if (url->scheme == "https") {
    // parse_web_url drops the default port, so any port left is another one.
    if (url->port || !url->host || url->host->empty()) return std::nullopt;
    // For https the host alone decides the environment; an env=dev in the query is not looked at.
    // The production host is compared first.
    std::optional<LinkEnv> env;
    if (*url->host == origin_host(rete::production_editor_origin()))
      env = LinkEnv::Prod;
    else if (*url->host == origin_host(rete::development_editor_origin()))
      env = LinkEnv::Dev;
    if (!env || !is_editor_link_path(url->path)) return std::nullopt;
    return env;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- launches

namespace {

// Empty or not an option, existing (links followed; a folder passes), and
// named .pdf.
bool usable_document_argument(const std::string& arg) {
  // A file whose name starts with a dash is taken for an option; written as "./-a.pdf" it passes
  // this test.
  if (!arg.empty() && arg.front() == '-') return false;
  auto path = util::checked_path(arg);
  struct stat st {};
  if (!path || ::stat(path->c_str(), &st) != 0) return false;
  return is_pdf(arg);
}

}  // namespace

// The first case that applies ends the handling, so a list with both --about and a PDF goes to
// show_about_window and the PDF is not opened.
std::expected<void, std::string> handle_launch_args(platform::Application& app, const std::vector<std::string>& args) {
  if (has_arg(args, "--about")) return show_about_window(app);
  if (has_arg(args, "--online")) {
    if (auto opened = platform::open_with_system(std::string(context::WEBSITE_NO_SLASH)); !opened)
      return std::unexpected(opened.error().text);
    return {};
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto env = classify_deep_link(args[i]);
    if (!env) continue;
    if (*env == LinkEnv::Dev)
      util::logf("[zanfo-desktop] link {} in una build per l'altro ambiente: apro l'editor della build",
                 link_env_name(*env));
    // The first link found wins and the other arguments are dropped. Either environment leads to
    // the same call, which logs its own failure, so the answer here is success even then.
    show_editor_window(app);
    return {};
  }
  bool print = has_arg(args, "--print");
  std::vector<std::string> paths;
  for (std::size_t i = 1; i < args.size(); ++i)
    if (usable_document_argument(args[i])) paths.push_back(args[i]);
  if (paths.empty()) {
    auto label = open_editor_window(app, std::nullopt);
    if (!label) return std::unexpected(label.error());
    return {};
  }
  // Every document in a window of its own, in order, as a file manager's
  // "Open with" on several files asks; one already open comes to the front.
  std::vector<std::string> failures;
  bool opened = false;
  for (const auto& path : paths) {
    auto label = open_editor_window(app, path);
    if (!label) {
      failures.push_back(label.error());
      continue;
    }
    opened = true;
    if (print) request_print(app, *label);
  }
  // An error is returned only when no document opened; paths is not empty here, so failures has a
  // first element. With three paths and one failure, two windows show, the failure is logged and
  // the answer is success.
  if (!opened) return std::unexpected(failures.front());
  for (const auto& failure : failures) util::log_menu_item_error("nuova finestra", failure);
  return {};
}

void show_editor_window(platform::Application& app) {
  std::optional<std::string> label = last_focused_editor_window(app);
  if (!label) {
    // Taking the back as the highest-numbered window relies on the order in which editor_windows
    // lists them.
    auto list = editor_windows(app);
    if (!list.empty()) label = list.back().label;
  }
  if (label) {
    focus_window(app, *label);
    return;
  }
  if (auto opened = open_editor_window(app, std::nullopt); !opened)
    util::log_menu_item_error("area di notifica", opened.error());
}

// Answers a copy made under the lock, or default values when the state is missing.
EditorVersionInfo editor_version_snapshot(const platform::Application& app) {
  auto state = app.state<EditorVersion>();
  if (!state) return {};
  std::lock_guard l(state->mu);
  return state->version;
}

// Without a window of its own there is no build to name.
std::expected<void, std::string> show_about_window(platform::Application& app) {
  if (auto hooks = app.state<Hooks>(); hooks && hooks->open_about_window)
    return hooks->open_about_window(app, std::nullopt, editor_version_snapshot(app), std::nullopt);
  return {};
}

std::vector<std::string> resolve_launch_paths(std::vector<std::string> args, const std::string& cwd) {
  if (cwd.empty() || cwd.front() != '/') return args;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string& a = args[i];
    if (a.empty() || a.front() == '-' || a.front() == '/' || classify_deep_link(a)) continue;
    a = (std::filesystem::path(cwd) / a).string();
  }
  return args;
}

namespace {

// One hop to the main thread; a failed post or start leaves the lists queued
// for the next later launch.
void start_drain_worker(platform::Application& app) {
  // The caller must already have set worker_active; both failure branches clear it, or no later
  // launch could start a worker again. app is captured by reference and must outlive the thread
  // and the posted task.
  if (!platform::spawn_detached([&app] {
        if (!app.post([&app] { drain_launch_args(app); })) LAUNCH_ARGS.worker_active.store(false);
      }))
    LAUNCH_ARGS.worker_active.store(false);
}

}  // namespace

void on_second_instance(platform::Application& app, std::vector<std::string> args, const std::string& cwd) {
  {
    std::lock_guard l(LAUNCH_ARGS.mu);
    LAUNCH_ARGS.queue.push_back(resolve_launch_paths(std::move(args), cwd));
  }
  // The list is queued before the flag is tested. Only the call that turns the flag from false to
  // true starts a worker; otherwise the running chain picks the list up.
  if (!LAUNCH_ARGS.worker_active.exchange(true)) start_drain_worker(app);
}

void drain_launch_args(platform::Application& app) {
  std::optional<std::vector<std::string>> next;
  {
    std::lock_guard l(LAUNCH_ARGS.mu);
    if (!LAUNCH_ARGS.queue.empty()) {
      next = std::move(LAUNCH_ARGS.queue.front());
      LAUNCH_ARGS.queue.pop_front();
    }
  }
  if (next) {
    // Handled with the mutex released, so further launches can queue meanwhile. worker_active
    // stays true while the next task is started, even if the queue is now empty; that task finds
    // out.
    if (auto r = handle_launch_args(app, *next); !r) util::log_menu_item_error("nuova finestra", r.error());
    start_drain_worker(app);
    return;
  }
  LAUNCH_ARGS.worker_active.store(false);
  bool more;
  {
    // A launch may have queued its list after the empty check but before the flag was cleared, and
    // so started no worker. This second look finds it, and the exchange keeps two callers from
    // both starting one.
    std::lock_guard l(LAUNCH_ARGS.mu);
    more = !LAUNCH_ARGS.queue.empty();
  }
  if (more && !LAUNCH_ARGS.worker_active.exchange(true)) start_drain_worker(app);
}

// ---------------------------------------------------------------- single instance

InstanceClaim claim_single_instance(const std::vector<std::string>& args) {
  auto path = platform::instance_socket_path(context::BUNDLE_IDENTIFIER);
  if (!path) {
    util::logf("[zanfo-desktop] istanza unica: {}", path.error());
    return {};
  }
  std::error_code ec;
  std::string cwd = util::to_utf8_lossy(std::filesystem::current_path(ec).string());
  // When the working folder cannot be read an empty text is sent, and resolve_launch_paths then
  // leaves the arguments as they are.
  auto claim = platform::SingleInstance::claim(*path, {args, ec ? std::string() : cwd});
  switch (claim.role) {
    case platform::SingleInstance::Role::Handed:
      return {true, false, nullptr};
    case platform::SingleInstance::Role::Unanswered:
      return {false, true, nullptr};
    case platform::SingleInstance::Role::Primary:
      // Only this role carries a listener; in the other cases serve_later_launches returns at
      // once.
      return {false, false, claim.instance};
    case platform::SingleInstance::Role::Alone:
      util::logf("[zanfo-desktop] istanza unica: {}", claim.reason);
      return {};
  }
  return {};
}

void serve_later_launches(platform::Application& app, const InstanceClaim& claim) {
  if (!claim.listener) return;
  // The callback holds a reference to app, which must outlive the serving. The list is queued
  // before the acknowledgement is posted.
  claim.listener->serve([&app](platform::LaunchMessage m, platform::SingleInstance::Ack ack) {
    on_second_instance(app, std::move(m.args), m.cwd);
    // Answered from the main loop: a program whose loop is stopped or hung
    // does not tell the later launch that it took it.
    app.post(std::move(ack));
  });
}

}  // namespace zanfo
