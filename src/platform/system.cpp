#include "platform/system.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "util/text.h"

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
  std::ifstream in(*cfg / "user-dirs.dirs");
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

std::string os_version() {
  std::ifstream in("/etc/os-release");
  std::string line, version;
  while (std::getline(in, line)) {
    if (line.starts_with("VERSION_ID=")) {
      version = line.substr(11);
      if (version.size() >= 2 && version.front() == '"') version = version.substr(1, version.size() - 2);
    }
  }
  return version;
}

}  // namespace zanfo::platform
