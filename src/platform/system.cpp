#include "platform/system.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "util/files.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zanfo::platform {

namespace {
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> xdg(const char* var, const char* fallback) {
  if (auto v = env(var); v && fs::path(*v).is_absolute()) return fs::path(*v);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}

// Reads XDG_{name}_DIR from user-dirs.dirs.
std::optional<fs::path> user_dir(const std::string& name) {
  auto cfg = config_home();
  auto home = home_dir();
  if (!cfg || !home) return std::nullopt;
  std::istringstream in(util::read_file(*cfg / "user-dirs.dirs").value_or(""));
  std::string line, key = "XDG_" + name + "_DIR=";
  while (std::getline(in, line)) {
    if (!line.starts_with(key)) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.starts_with("$HOME")) v = home->string() + v.substr(5);
    if (!v.empty() && v[0] == '/') return fs::path(v);
  }
  return std::nullopt;
}
}  // namespace

std::optional<fs::path> home_dir() {
  if (auto h = env("HOME")) return fs::path(*h);
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> app_data_dir(const std::string& identifier) {
  auto base = xdg("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base / identifier;
}

std::optional<fs::path> app_cache_dir(const std::string& identifier) {
  auto base = xdg("XDG_CACHE_HOME", ".cache");
  if (!base) return std::nullopt;
  return *base / identifier;
}

std::optional<fs::path> config_home() { return xdg("XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> documents_dir() {
  if (auto d = user_dir("DOCUMENTS")) return d;
  auto h = home_dir();
  if (!h) return std::nullopt;
  return *h / "Documents";
}

std::optional<fs::path> downloads_dir() {
  if (auto d = user_dir("DOWNLOAD")) return d;
  auto h = home_dir();
  if (!h) return std::nullopt;
  return *h / "Downloads";
}

fs::path temp_dir() {
  if (auto t = env("TMPDIR")) return fs::path(*t);
  return "/tmp";
}

namespace {

bool is_private_folder(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 07777) == 0700;
}

// Made here (then set to 0700 whatever the umask), or found private.
bool take_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) ::chmod(dir.c_str(), 0700);
  else if (errno != EEXIST) return false;
  return is_private_folder(dir);
}

}  // namespace

std::expected<fs::path, std::string> private_temp_dir() {
  std::vector<fs::path> wanted;
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute())
    wanted.push_back(fs::path(*runtime) / "zanfo-pdf");
  wanted.push_back(temp_dir() / fmt::format("zanfo-pdf-{}", ::geteuid()));
  for (const auto& dir : wanted)
    if (take_folder(dir)) return dir;
  // Taken by someone else: a folder of this process's own, the same one for
  // every later call with that name taken.
  static std::mutex mu;
  static std::map<fs::path, fs::path> fresh;
  std::lock_guard l(mu);
  if (auto it = fresh.find(wanted.back()); it != fresh.end() && is_private_folder(it->second)) return it->second;
  std::string tmpl = (temp_dir() / fmt::format("zanfo-pdf-{}-XXXXXX", ::geteuid())).string();
  if (!::mkdtemp(tmpl.data())) return std::unexpected(util::os_error_text(errno));
  fresh[wanted.back()] = tmpl;
  return fs::path(tmpl);
}

std::expected<PrivateFile, std::string> create_private_file(std::string_view pattern) {
  auto dir = private_temp_dir();
  if (!dir) return std::unexpected(dir.error());
  static std::atomic<std::uint64_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(pattern);
    if (auto at = name.find("{}"); at != std::string::npos) name.replace(at, 2, std::to_string(counter.fetch_add(1)));
    fs::path path = *dir / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return PrivateFile{std::move(path), fd};
    if (errno != EEXIST || pattern.find("{}") == std::string_view::npos) return std::unexpected(util::os_error_text(errno));
  }
  return std::unexpected(util::os_error_text(EEXIST));
}

std::vector<std::string> preferred_languages() {
  std::vector<std::string> out;
  auto add = [&](std::string v) {
    if (auto dot = v.find_first_of(".@"); dot != std::string::npos) v.resize(dot);
    if (v.empty() || v == "C" || v == "POSIX") return;
    out.push_back(v);
  };
  if (auto l = env("LANGUAGE"))
    for (auto& piece : util::split(*l, ':')) add(piece);
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (auto v = env(name)) add(*v);
  return out;
}

namespace {

// A value as the shell would read it: quoted in double quotes (with "\"",
// "\\", "\$" and "\`" escaped), in single quotes, or bare.
std::string os_release_value(std::string_view value) {
  const std::string trimmed = util::trim(value);
  std::string_view v = trimmed;
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  v = v.substr(1, v.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size() && std::string_view("\"\\$`").find(v[i + 1]) != std::string_view::npos) ++i;
    out += v[i];
  }
  return out;
}

}  // namespace

OsRelease parse_os_release(std::string_view text) {
  OsRelease out;
  for (const auto& raw : util::split(text, '\n')) {
    const std::string line = util::trim(raw);
    auto eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
    std::string_view key = std::string_view(line).substr(0, eq);
    std::string value = util::to_utf8_lossy(os_release_value(std::string_view(line).substr(eq + 1)));
    if (key == "NAME" && !value.empty()) out.name = value;
    if (key == "VERSION_ID") out.version_id = value;
  }
  return out;
}

OsRelease read_os_release() {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"})
    if (auto text = util::read_settings_file(file)) return parse_os_release(*text);
  return {};
}

}  // namespace zanfo::platform
