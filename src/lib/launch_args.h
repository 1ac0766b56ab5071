#pragma once
// The arguments of the first launch and of every later one, editor links,
// and bringing the editor or the About window forward.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/states.h"

namespace zanfo {

namespace platform {
class Application;
class SingleInstance;
}  // namespace platform

enum class LinkEnv { Prod, Dev };
std::string_view link_env_name(LinkEnv env);

inline constexpr std::size_t DEEP_LINK_MAX_BYTES = 2048;
inline constexpr std::string_view LINK_SCHEME = "zanfo-pdf";

// True when an element after the first equals the flag, ASCII case ignored.
bool has_arg(const std::vector<std::string>& args, std::string_view flag);

// "/editor" and "/editor/" exactly.
bool is_editor_link_path(std::string_view path);
// Some form pair of the query is env=dev.
bool is_dev_link(std::string_view query);
// Which editor a link is meant for; none when the text is no editor link.
std::optional<LinkEnv> classify_deep_link(std::string_view text);

// The first argument list handling that applies: "--about", "--online", an
// editor link, else an editor window with the first existing PDF named
// ("--print" asks the page to print it once it is loaded).
std::expected<void, std::string> handle_launch_args(platform::Application& app, const std::vector<std::string>& args);

// Brings the last focused (else the highest-numbered) editor window forward,
// or opens one.
void show_editor_window(platform::Application& app);
std::expected<void, std::string> show_about_window(platform::Application& app);
// The versions the editor page reported.
EditorVersionInfo editor_version_snapshot(const platform::Application& app);

// A later launch, from the single-instance facility's thread: its relative
// paths are taken against the working folder it reports, and the list is
// queued in LAUNCH_ARGS for the main thread.
void on_second_instance(platform::Application& app, std::vector<std::string> args, const std::string& cwd);
// Handles the first queued list on the main thread and hands the rest on.
void drain_launch_args(platform::Application& app);
// The argument list with relative paths made absolute against cwd.
std::vector<std::string> resolve_launch_paths(std::vector<std::string> args, const std::string& cwd);

// The single-instance facility of the desktop mode.
struct InstanceClaim {
  bool handed = false;      // the launch went to the running program: exit 0
  bool unanswered = false;  // a running program did not take it: say so, exit 1
  std::shared_ptr<platform::SingleInstance> listener;
};
// What a later launch says when the running program did not take it.
inline constexpr std::string_view UNANSWERED_LAUNCH_TEXT =
    "Zanfo PDF is already running but does not answer; wait until it responds, or end it and start Zanfo PDF again";
// Claims the per-user socket for this process or hands `args` to the
// running program. Any failure is logged and the process runs on its own.
InstanceClaim claim_single_instance(const std::vector<std::string>& args);
// Later launches from then on go to on_second_instance.
void serve_later_launches(platform::Application& app, const InstanceClaim& claim);

}  // namespace zanfo
