#include "platform/system.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "util/files.h"
#include "util/log.h"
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

namespace {

// A group that holds this user alone: a user private group (the user's own
// name, no other member) that is this user's group.
bool own_private_group(gid_t gid) {
  if (gid != ::getegid()) return false;
  struct passwd pw {};
  struct passwd* pw_found = nullptr;
  struct group gr {};
  struct group* gr_found = nullptr;
  std::vector<char> pw_buf(16384), gr_buf(65536);
  if (::getpwuid_r(::geteuid(), &pw, pw_buf.data(), pw_buf.size(), &pw_found) != 0 || !pw_found) return false;
  if (::getgrgid_r(gid, &gr, gr_buf.data(), gr_buf.size(), &gr_found) != 0 || !gr_found) return false;
  if (std::string_view(gr.gr_name) != pw.pw_name) return false;
  for (char** m = gr.gr_mem; m && *m; ++m)
    if (std::string_view(*m) != pw.pw_name) return false;
  return true;
}

bool others_may_write(const struct stat& st) {
  return (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && !own_private_group(st.st_gid));
}

// The folder itself, not followed if it is a link (its lstat): a folder of
// the user `me` that nobody else may write (with `strict`, that nobody else
// may enter).
std::optional<std::string> folder_problem_of(const struct stat& st, bool strict, uid_t me) {
  if (S_ISLNK(st.st_mode)) return std::string("è un collegamento");
  if (!S_ISDIR(st.st_mode)) return std::string("non è una cartella");
  if (st.st_uid != me) return std::string("appartiene a un altro utente");
  if (strict ? (st.st_mode & 077) != 0 : others_may_write(st)) return std::string("è accessibile ad altri utenti");
  return std::nullopt;
}

// The same for this user, looked up by its path.
std::optional<std::string> folder_problem(const fs::path& dir, bool strict) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return util::os_error_text(errno);
  return folder_problem_of(st, strict, ::geteuid());
}

// One folder that holds ours, from its lstat.
std::optional<std::string> holder_problem(const fs::path& p, const struct stat& st, uid_t me) {
  if (st.st_uid != me && st.st_uid != 0) return fmt::format("{} appartiene a un altro utente", p.string());
  if (others_may_write(st) && !(st.st_mode & S_ISVTX)) return fmt::format("{} è scrivibile da altri utenti", p.string());
  return std::nullopt;
}

// The holders of an existing `dir` whose path names folders alone (no link,
// no "." or ".."): that path is its own canonical form, and one lstat of
// each holder tells all. None when the path is not so (or changed meanwhile):
// the full check then answers.
std::optional<std::optional<std::string>> plain_holders_problem(const fs::path& dir, uid_t me) {
  fs::path up = dir.parent_path();
  if (!up.is_absolute()) return std::nullopt;
  std::vector<fs::path> chain{fs::path("/")};
  for (auto it = std::next(up.begin()); it != up.end(); ++it) {
    if (it->empty() || *it == "." || *it == "..") return std::nullopt;
    chain.push_back(chain.back() / *it);
  }
  std::vector<struct stat> seen(chain.size());
  for (std::size_t i = 0; i < chain.size(); ++i)
    if (::lstat(chain[i].c_str(), &seen[i]) != 0 || !S_ISDIR(seen[i].st_mode)) return std::nullopt;
  for (std::size_t i = chain.size(); i-- > 0;)
    if (auto p = holder_problem(chain[i], seen[i], me)) return p;
  return std::optional<std::string>();
}

// The folders that hold `dir`, up to the root: each belongs to the user `me`
// or to root, and none may be written by another user unless it is sticky
// (then nobody else can move or replace what is ours in it).
std::optional<std::string> holders_problem(const fs::path& dir, uid_t me = ::geteuid()) {
  if (auto plain = plain_holders_problem(dir, me)) return *plain;
  std::error_code ec;
  fs::path up = dir.parent_path();
  while (!up.empty() && up != up.parent_path() && !fs::exists(up, ec)) up = up.parent_path();
  fs::path real = fs::canonical(up.empty() ? fs::path("/") : up, ec);
  if (ec) return util::os_error_text(ec);
  for (fs::path p = real;; p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return fmt::format("{}: {}", p.string(), util::os_error_text(errno));
    if (auto problem = holder_problem(p, st, me)) return problem;
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

// Says it once for each text.
void say_once(const std::string& line) {
  static std::mutex mu;
  static std::set<std::string> said;
  std::lock_guard l(mu);
  if (said.insert(line).second) util::log_line(line);
}

// The settings of a run whose settings folder cannot be used: a new folder
// of the private folder, for this run only.
struct RunSettings {
  std::mutex mu;
  std::set<fs::path> refused;  // folders not used again in this run
  std::optional<fs::path> folder;
};

RunSettings& run_settings() {
  static RunSettings r;
  return r;
}

std::optional<fs::path> run_settings_folder(RunSettings& r) {
  if (r.folder) return r.folder;
  auto base = private_temp_dir();
  if (!base) return std::nullopt;
  std::string tmpl = (*base / "impostazioni-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return std::nullopt;
  r.folder = fs::path(tmpl);
  return r.folder;
}

// The check itself, by the folder's path.
std::optional<std::string> folder_problem_now(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT ? holders_problem(dir) : util::os_error_text(errno);
  // Something else than a folder or a link holds nothing: what is put there
  // fails by itself.
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return holders_problem(dir);
  uid_t me = ::geteuid();
  if (auto p = folder_problem_of(st, false, me)) return p;
  return holders_problem(dir, me);
}

// A folder found fit, kept so while none of it and its holders changed: each
// is watched for changes of its own (mode, owner, a move, a removal), which
// the kernel reports before the change returns. Only a folder named by plain
// components, each a folder on a local file system (whose changes all pass
// through this kernel); any other is looked at every time.
class FitFolder {
 public:
  // Whether `dir` was found fit and nothing changed since.
  bool still(const fs::path& dir) {
    std::lock_guard l(mu_);
    if (!fit_ || dir != dir_) return false;
    if (quiet()) return true;
    fit_ = false;
    return false;
  }
  // Watches `dir` and its holders before a check; its number for keep(),
  // 0 when it cannot be watched.
  std::uint64_t watch(const fs::path& dir) {
    std::lock_guard l(mu_);
    fit_ = false;
    ++generation_;
    // The checks of one folder share one instance: a new instance for each
    // (while one that watched the same folders closes) can hold the caller in
    // the kernel for tens of milliseconds. What it reported so far is older
    // than this check, which sees it for itself; a watch left on a folder no
    // longer on the path only makes a later check look again.
    if (fd_ && (dir != dir_ || newest_watch_ > MAX_WATCHES || !drained())) fd_.reset();
    if (!fd_) {
      fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
      newest_watch_ = 0;
    }
    dir_ = dir;
    if (!fd_ || !dir.is_absolute()) return 0;
    fs::path p("/");
    for (auto it = dir.begin();; ++it) {
      struct statfs on {};
      if (::statfs(p.c_str(), &on) != 0 || !local(on.f_type)) return 0;
      int wd = ::inotify_add_watch(fd_.get(), p.c_str(),
                                   IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR);
      if (wd < 0) return 0;
      newest_watch_ = std::max(newest_watch_, wd);
      if (it == dir.begin()) ++it;
      if (it == dir.end()) break;
      if (it->empty() || *it == "." || *it == "..") return 0;
      p /= *it;
    }
    return generation_;
  }
  // The check after watch() found the folder fit: kept, unless another
  // watch came since or something changed meanwhile.
  void keep(std::uint64_t generation) {
    std::lock_guard l(mu_);
    if (generation != 0 && generation == generation_) fit_ = quiet();
  }

 private:
  // Reads what the instance reported so far; false when it cannot.
  bool drained() {
    char buf[16 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n < 0) return errno == EAGAIN;
      if (n == 0) return false;
    }
  }
  // No event of a watched folder itself came (one about an entry in it
  // names that entry, and a folder of the path has a watch of its own).
  bool quiet() {
    alignas(struct inotify_event) char buf[16 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n < 0) return errno == EAGAIN;
      if (n == 0) return false;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
        if (e->len == 0) return false;
        at += static_cast<ssize_t>(sizeof *e + e->len);
      }
    }
  }
  static bool local(decltype(statfs::f_type) type) {
    switch (type) {
      case EXT4_SUPER_MAGIC:
      case XFS_SUPER_MAGIC:
      case BTRFS_SUPER_MAGIC:
      case TMPFS_MAGIC:
      case F2FS_SUPER_MAGIC: return true;
      default: return false;
    }
  }
  // Watch numbers grow with each folder newly watched: past this many, a
  // new instance drops the watches of folders left behind.
  static constexpr int MAX_WATCHES = 64;
  std::mutex mu_;
  util::Fd fd_;
  int newest_watch_ = 0;
  fs::path dir_;  // the folder of the last watch()
  std::uint64_t generation_ = 0;
  bool fit_ = false;
};

FitFolder& fit_folder() {
  static FitFolder f;
  return f;
}

}  // namespace

std::optional<std::string> shared_folder_problem(const fs::path& dir) {
  FitFolder& fit = fit_folder();
  if (fit.still(dir)) return std::nullopt;
  auto generation = fit.watch(dir);
  auto problem = folder_problem_now(dir);
  if (!problem) fit.keep(generation);
  return problem;
}

std::optional<fs::path> app_data_path(const std::string& identifier) {
  auto base = xdg("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base / identifier;
}

std::optional<fs::path> app_data_dir(const std::string& identifier) {
  auto path = app_data_path(identifier);
  if (!path) return std::nullopt;
  const fs::path& dir = *path;
  RunSettings& r = run_settings();
  std::lock_guard l(r.mu);
  if (!r.refused.contains(dir)) {
    auto problem = shared_folder_problem(dir);
    if (!problem) return dir;
    r.refused.insert(dir);
    say_once(fmt::format("[platform] cartella delle impostazioni {} non usata ({}): le impostazioni valgono solo per "
                         "questa esecuzione",
                         util::to_utf8_lossy(dir.string()), *problem));
  }
  auto run = run_settings_folder(r);
  if (!run) return std::nullopt;
  return *run / identifier;
}

std::optional<std::string> app_data_dir_problem(const std::string& identifier) {
  auto base = xdg("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  fs::path dir = *base / identifier;
  if (auto problem = shared_folder_problem(dir))
    return fmt::format("{}: {}", util::to_utf8_lossy(dir.string()), *problem);
  return std::nullopt;
}

void remove_run_settings() {
  RunSettings& r = run_settings();
  std::lock_guard l(r.mu);
  if (!r.folder) return;
  std::error_code ec;
  fs::remove_all(*r.folder, ec);
  r.folder.reset();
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

// The folders down to `dir` that are missing, made 0700.
bool make_private_parents(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::exists(dir, ec)) return true;
  if (!make_private_parents(dir.parent_path())) return false;
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

std::expected<fs::path, std::string> runtime_dir() {
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute()) {
    auto problem = folder_problem(*runtime, false);
    if (!problem) return fs::path(*runtime);
    say_once(fmt::format("[platform] XDG_RUNTIME_DIR {} non usata: {}", util::to_utf8_lossy(*runtime), *problem));
  }
  auto state = xdg("XDG_STATE_HOME", ".local/state");
  if (!state) return std::unexpected(std::string("nessuna cartella personale per i file di questa sessione"));
  fs::path dir = *state / RUNTIME_FALLBACK_NAME;
  std::optional<std::string> problem;
  if (!make_private_parents(dir.parent_path())) problem = util::os_error_text(errno);
  else if (!take_folder(dir)) problem = folder_problem(dir, true).value_or(util::os_error_text(errno));
  else problem = holders_problem(dir);
  if (problem) {
    std::string text = fmt::format("{}: {}", util::to_utf8_lossy(dir.string()), *problem);
    say_once("[platform] cartella dei file di sessione non usata: " + text);
    return std::unexpected(text);
  }
  return dir;
}

std::expected<fs::path, std::string> private_temp_dir() {
  if (auto runtime = runtime_dir()) {
    fs::path dir = *runtime / "zanfo-pdf";
    if (take_folder(dir)) return dir;
  }
  // No folder of our own to use: a folder of this process's own in the
  // temporary folder, the same one for every later call.
  static std::mutex mu;
  static std::map<fs::path, fs::path> fresh;
  std::lock_guard l(mu);
  const fs::path tmp = temp_dir();
  if (auto it = fresh.find(tmp); it != fresh.end() && is_private_folder(it->second)) return it->second;
  std::string tmpl = (tmp / fmt::format("zanfo-pdf-{}-XXXXXX", ::geteuid())).string();
  if (!::mkdtemp(tmpl.data())) return std::unexpected(util::os_error_text(errno));
  fresh[tmp] = tmpl;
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
