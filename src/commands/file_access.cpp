#include "commands/file_access.h"

#include <fmt/format.h>

#include <array>

#include "commands/args.h"

namespace zanfo::commands {

namespace {

constexpr std::string_view PREFIX = "plugin:fs|";

// The plugin's commands that take a path.
constexpr std::array<std::string_view, 6> PATH_COMMANDS = {
    "exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines"};

}  // namespace

std::string forbidden_path_text(std::string_view path) {
  return fmt::format("forbidden path: {} is outside the allowed scope", path);
}

platform::CommandHandler file_access_plugin(const context::FsScope& scope) {
  return [&scope](const platform::CommandRequest& req, const platform::Responder& r) {
    std::string_view name(req.name);
    if (!name.starts_with(PREFIX)) return false;
    std::string_view command = name.substr(PREFIX.size());
    if (command == "read_text_file_lines_next") {
      // Files are opened by read_text_file_lines only, so no id is ever valid.
      auto rid = u64_arg(req, "rid");
      if (!rid) r.reject(rid.error());
      else r.reject(fmt::format("no file is open with id {}", *rid));
      return true;
    }
    bool known = false;
    for (auto c : PATH_COMMANDS) known = known || c == command;
    if (!known) return false;
    auto path = string_arg(req, "path");
    if (!path) {
      r.reject(path.error());
    } else if (!scope.allows(*path)) {
      r.reject(forbidden_path_text(*path));
    } else {
      // The program's scope allows no path; nothing behind it is built.
      r.reject(fmt::format("file access to {} is not available", *path));
    }
    return true;
  };
}

}  // namespace zanfo::commands
