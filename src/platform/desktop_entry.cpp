/*
 * Finds and reads desktop entries, works out a path that starts the running program again, writes
 * arguments for an Exec line and asks xdg-mime about default applications. command_executable ties
 * much of it together: it follows the exe link first and, failing that, goes through
 * find_desktop_file, the XDG folders, the entry's Exec value and first_exec_arg. desktop_exec_arg
 * and first_exec_arg are opposites, so their two layers of escaping must change together. The file
 * lookups answer nullopt on failure, while the xdg-mime calls run a child process under a time
 * limit and can return an error text.
 */
#include "platform/desktop_entry.h"

#include <sys/stat.h>
#include <unistd.h>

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

std::vector<fs::path> xdg_data_folders(std::string_view sub) {
  std::vector<fs::path> dirs;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // An empty or relative XDG_DATA_HOME is ignored in favour of the home folder; with no home
  // folder either, the list starts at the system folders.
  if (data_home && *data_home && fs::path(data_home).is_absolute()) {
    dirs.push_back(fs::path(data_home) / sub);
  } else if (auto home = home_dir()) {
    dirs.push_back(*home / ".local/share" / sub);
  }
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
  // The order is kept because find_desktop_file takes the first hit. Empty and relative parts are
  // skipped, so "/a::b" adds just /a.
  for (const auto& d : util::split(list, ':'))
    if (!d.empty() && fs::path(d).is_absolute()) dirs.push_back(fs::path(d) / sub);
  return dirs;
}

std::vector<fs::path> application_dirs() { return xdg_data_folders("applications"); }

std::optional<fs::path> find_desktop_file(std::string_view desktop_id) {
  if (desktop_id.empty() || desktop_id.find('/') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> names{std::string(desktop_id)};
  // A prefix before "-" may stand for a subfolder of an applications folder.
  for (std::string n(desktop_id); n.find('-') != std::string::npos;) {
    // Each pass turns one more dash into a slash, from the left: a-b-c.desktop adds a/b-c.desktop,
    // then a/b/c.desktop.
    n[n.find('-')] = '/';
    names.push_back(n);
  }
  for (const auto& dir : application_dirs()) {
    // All spellings are tried in one folder before the next, so a/b.desktop in the user's folder
    // wins over a-b.desktop in a system one.
    for (const auto& name : names) {
      std::error_code ec;
      fs::path p = dir / name;
      if (fs::is_regular_file(p, ec)) return p;
    }
  }
  return std::nullopt;
}

std::map<std::string, std::string> desktop_file_group(std::string_view text, std::string_view group) {
  std::map<std::string, std::string> out;
  bool in_group = false;
  for (std::string line : util::split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      // The header must match exactly: "Desktop Entry" has 13 characters, so its line has 15 with
      // the brackets. Another header ends the group.
      in_group = line.size() == group.size() + 2 && line.back() == ']' && line.compare(1, group.size(), group) == 0;
      continue;
    }
    if (!in_group || line.starts_with('#')) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key(util::trim_white_space(std::string_view(line).substr(0, eq)));
    // The first of a key counts; translations ("Name[it]") are other keys.
    out.emplace(std::move(key), std::string(util::trim_white_space(std::string_view(line).substr(eq + 1))));
  }
  return out;
}

namespace {

// The untranslated value of a key of the file's [Desktop Entry] group, as written.
std::optional<std::string> desktop_entry_value(const fs::path& file, std::string_view key) {
  // Read through a close-on-exec descriptor (a stream's own is not).
  auto text = util::read_file(file);
  if (!text) return std::nullopt;
  auto entry = desktop_file_group(*text, "Desktop Entry");
  auto found = entry.find(std::string(key));
  if (found == entry.end()) return std::nullopt;
  return found->second;
}

// The first argument of an Exec value: the string escapes undone, then one
// word, quoted or not (the reverse of desktop_exec_arg).
std::optional<std::string> first_exec_arg(std::string_view exec) {
  std::string value;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (c == '\\' && i + 1 < exec.size()) {
      char n = exec[++i];
      // An unknown escape gives the character after the backslash, so a doubled backslash becomes
      // one. A lone backslash at the very end is kept.
      value += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
    } else {
      value += c;
    }
  }
  std::string arg;
  std::size_t i = 0;
  if (!value.empty() && value[0] == '"') {
    for (i = 1; i < value.size() && value[i] != '"'; ++i) {
      // Inside quotes a backslash makes the next character literal, so an escaped quote does not
      // end the argument.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      arg += value[i];
    }
    if (i >= value.size()) return std::nullopt;  // unterminated
  } else {
    for (; i < value.size() && value[i] != ' ' && value[i] != '\t'; ++i) arg += value[i];
  }
  // Percent signs are undone last: /opt/a%%b gives /opt/a%b, while a field code such as %f stays
  // as written.
  return util::replace_all(arg, "%%", "%");
}

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> desktop_entry_name(const fs::path& file) { return desktop_entry_value(file, "Name"); }

std::optional<fs::path> desktop_entry_program(const fs::path& file) {
  auto exec = desktop_entry_value(file, "Exec");
  if (!exec) return std::nullopt;
  auto program = first_exec_arg(*exec);
  // A NUL would cut the path short at the c_str() calls in is_executable_file, which would then
  // test another name.
  if (!program || program->empty() || program->find('\0') != std::string::npos) return std::nullopt;
  return fs::path(*program);
}

std::optional<fs::path> command_executable(std::string_view desktop_id, const fs::path& self) {
  std::error_code ec;
  fs::path exe = fs::read_symlink(self, ec);
  if (!ec && !exe.empty()) {
    // The name still leads to the running file.
    struct stat running {}, named {};
    // Device and inode are compared because an update may have put a new file at the same path;
    // stat on the link reaches the file that is running.
    if (::stat(self.c_str(), &running) == 0 && ::stat(exe.c_str(), &named) == 0 && running.st_dev == named.st_dev &&
        running.st_ino == named.st_ino)
      return exe;
    // Replaced or removed since it started: the file now at that path, as
    // an update leaves it.
    constexpr std::string_view DELETED = " (deleted)";
    std::string text = exe.native();
    // "/opt/app (deleted)" becomes "/opt/app"; a path without the suffix is tested as it stands.
    if (text.ends_with(DELETED)) text.resize(text.size() - DELETED.size());
    if (fs::path now(text); now.is_absolute() && is_executable_file(now)) return now;
  }
  // Else the program the installed desktop entry starts.
  if (auto file = find_desktop_file(desktop_id))
    if (auto program = desktop_entry_program(*file); program && program->is_absolute() && is_executable_file(*program))
      return program;
  return std::nullopt;
}

bool in_build_tree(const fs::path& exe) {
  fs::path dir = exe.parent_path();
  for (int i = 0; i < 3 && !dir.empty(); ++i) {
    std::error_code ec;
    if (fs::exists(dir / "CMakeCache.txt", ec)) return true;
    // The root is its own parent, so going on would test it again.
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  return false;
}

std::string desktop_exec_arg(std::string_view arg) {
  constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  // An empty argument needs the quotes, or it would vanish from the line. A percent sign does not
  // call for them: 50% becomes a bare 50%%.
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
  // This pass also doubles the backslashes the quoting just added: a$b is "a\$b" after the first
  // pass and "a\\$b" after this one. first_exec_arg peels the layers off in the opposite order.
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
  // An unsuccessful exit reads as having no default application; an error is returned just when
  // run_child_output itself fails.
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
  // Tested before the exit state, so a child stopped at the limit gives false and not the signal
  // text below.
  if (done->exit.timed_out) return false;
  if (done->exit.exited && done->exit.status == 0) return true;
  std::string text(util::trim_white_space(done->err));
  if (text.empty())
    text = done->exit.exited ? "xdg-mime exited with status " + std::to_string(done->exit.status)
                             : "xdg-mime was stopped by a signal";
  return std::unexpected(text);
}

}  // namespace zanfo::platform
