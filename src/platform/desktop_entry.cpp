#include "platform/desktop_entry.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "platform/system.h"
#include "util/files.h"
#include "util/text.h"

namespace zanfo::platform {

std::optional<fs::path> executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

std::vector<fs::path> application_dirs() {
  std::vector<fs::path> dirs;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && *data_home && fs::path(data_home).is_absolute()) {
    dirs.push_back(fs::path(data_home) / "applications");
  } else if (auto home = home_dir()) {
    dirs.push_back(*home / ".local/share/applications");
  }
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
  for (const auto& d : util::split(list, ':'))
    if (!d.empty() && fs::path(d).is_absolute()) dirs.push_back(fs::path(d) / "applications");
  return dirs;
}

std::optional<fs::path> find_desktop_file(std::string_view desktop_id) {
  if (desktop_id.empty() || desktop_id.find('/') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> names{std::string(desktop_id)};
  // A prefix before "-" may stand for a subfolder of an applications folder.
  for (std::string n(desktop_id); n.find('-') != std::string::npos;) {
    n[n.find('-')] = '/';
    names.push_back(n);
  }
  for (const auto& dir : application_dirs()) {
    for (const auto& name : names) {
      std::error_code ec;
      fs::path p = dir / name;
      if (fs::is_regular_file(p, ec)) return p;
    }
  }
  return std::nullopt;
}

std::optional<std::string> desktop_entry_name(const fs::path& file) {
  // Read through a close-on-exec descriptor (a stream's own is not).
  auto text = util::read_file(file);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  bool in_entry = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    std::string_view l(line);
    if (!l.starts_with("Name")) continue;
    l.remove_prefix(4);
    l = util::trim_white_space(l);
    if (!l.starts_with('=')) continue;
    return std::string(util::trim_white_space(l.substr(1)));
  }
  return std::nullopt;
}

bool in_build_tree(const fs::path& exe) {
  fs::path dir = exe.parent_path();
  for (int i = 0; i < 3 && !dir.empty(); ++i) {
    std::error_code ec;
    if (fs::exists(dir / "CMakeCache.txt", ec)) return true;
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  return false;
}

std::string desktop_exec_arg(std::string_view arg) {
  constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  if (arg.empty() || arg.find_first_of(RESERVED) != std::string_view::npos) {
    quoted = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  } else {
    quoted = std::string(arg);
  }
  // Field codes start with "%"; then the escapes of a string value.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '%': out += "%%"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::expected<std::optional<std::string>, std::string> query_default_app(std::string_view mime,
                                                                         std::chrono::milliseconds limit) {
  auto done = run_child_output({"xdg-mime", "query", "default", std::string(mime)}, limit);
  if (!done) return std::unexpected(done.error());
  if (!done->exit.exited || done->exit.status != 0) return std::optional<std::string>();
  std::string id(util::trim_white_space(done->out));
  if (auto nl = id.find('\n'); nl != std::string::npos) id = std::string(util::trim_white_space(id.substr(0, nl)));
  if (id.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(id));
}

std::expected<bool, std::string> set_default_app(std::string_view desktop_id, std::string_view mime,
                                                 std::chrono::milliseconds limit) {
  auto done = run_child_output({"xdg-mime", "default", std::string(desktop_id), std::string(mime)}, limit);
  if (!done) return std::unexpected(done.error());
  if (done->exit.timed_out) return false;
  if (done->exit.exited && done->exit.status == 0) return true;
  std::string text(util::trim_white_space(done->err));
  if (text.empty())
    text = done->exit.exited ? "xdg-mime exited with status " + std::to_string(done->exit.status)
                             : "xdg-mime was stopped by a signal";
  return std::unexpected(text);
}

}  // namespace zanfo::platform
