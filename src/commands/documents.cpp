#include "commands/documents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <vector>
#include <fmt/format.h>

#include "commands/args.h"
#include "commands/recents.h"
#include "commands/reply.h"
#include "commands/states.h"
#include "context/url.h"
#include "lib/documents.h"
#include "lib/states.h"
#include "util/text.h"
#include "platform/application.h"
#include "platform/opener.h"
#include "platform/runtime.h"
#include "platform/system.h"
#include "rete/downloads.h"
#include "util/base64.h"
#include "util/files.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zanfo::commands {

using platform::Application;
using platform::CommandRequest;
using platform::Responder;

namespace fs = std::filesystem;

namespace {

// The last component of a path for the extension rule: trailing "/" ignored.
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string os_error() { return util::os_error_text(errno); }

}  // namespace

namespace {

// Writes over the open file: the new bytes go first into a private copy,
// then the file is truncated, written and synced. A failure midway names the
// copy; it is removed once the file holds the bytes.
std::expected<void, std::string> overwrite_open_file(int fd, const fs::path& target, std::string_view bytes) {
  std::string name = fs::path(target).filename().string();
  if (name.size() > 200) name = "document.pdf";
  auto made = platform::create_private_file("saved-{}-" + name);
  if (!made) return std::unexpected(made.error());
  int cfd = made->fd;
  const std::string copy = made->path.string();
  bool copied = util::write_all(cfd, bytes) && ::fsync(cfd) == 0;
  int copy_err = errno;
  if (::close(cfd) != 0 && copied) {
    copied = false;
    copy_err = errno;
  }
  if (!copied) {
    ::unlink(copy.c_str());
    return std::unexpected(util::os_error_text(copy_err));
  }
  bool written = ::ftruncate(fd, 0) == 0 && util::write_all(fd, bytes) && ::fsync(fd) == 0;
  if (!written)
    return std::unexpected(fmt::format("{}; the new document is kept in {}", util::os_error_text(errno), copy));
  ::unlink(copy.c_str());
  return {};
}

// Opens an existing regular file for writing, as a direct write would: the
// system's refusal (a file the user may not write) is the error.
std::expected<util::Fd, std::string> open_for_writing(const fs::path& target) {
  util::Fd fd(::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The names of the file's extended attributes (ACLs among them).
std::vector<std::string> attribute_names(int fd) {
  std::vector<std::string> out;
  ssize_t size = ::flistxattr(fd, nullptr, 0);
  if (size <= 0) return out;
  std::string list(static_cast<std::size_t>(size), '\0');
  size = ::flistxattr(fd, list.data(), list.size());
  if (size <= 0) return out;
  list.resize(static_cast<std::size_t>(size));
  for (std::size_t at = 0; at < list.size();) {
    std::size_t end = list.find('\0', at);
    if (end == std::string::npos) end = list.size();
    if (end > at) out.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Copies the attributes a new file can take from the old one; the rest stay
// behind (the caller wrote in place where that would lose any).
void copy_attributes(int from, int to) {
  for (const auto& name : attribute_names(from)) {
    ssize_t size = ::fgetxattr(from, name.c_str(), nullptr, 0);
    if (size < 0) continue;
    std::string value(static_cast<std::size_t>(size), '\0');
    size = ::fgetxattr(from, name.c_str(), value.data(), value.size());
    if (size >= 0) (void)::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(size), 0);
  }
}

// Whether a new file in its place would change what the file is: another
// name sees it (a hard link), another user owns it, or it carries attributes
// or ACLs. The security label every file of an SELinux system has is the new
// file's by policy and does not count.
bool identity_of_its_own(int fd, const struct stat& st) {
  if (st.st_nlink > 1 || st.st_uid != ::geteuid()) return true;
  for (const auto& name : attribute_names(fd))
    if (name != "security.selinux") return true;
  return false;
}

// The new file beside the old one, renamed over it once written: it takes
// the old file's mode, group (where the user may give it) and attributes.
std::expected<void, std::string> replace_keeping_attributes(const fs::path& target, int old_fd,
                                                            const struct stat& st, std::string_view bytes) {
  fs::path dir = target.parent_path();
  util::Fd folder(::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(os_error());
  util::FolderWrite w;
  w.mode = st.st_mode & 07777;
  int err = util::write_in_folder(
      folder.get(), target.filename().native(),
      [&](int fd) {
        if (!util::write_all(fd, bytes)) return errno;
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
        // A change of owner clears the set-id bits: the mode once more.
        (void)::fchmod(fd, st.st_mode & 07777);
        copy_attributes(old_fd, fd);
        return 0;
      },
      w);
  if (err) return std::unexpected(util::os_error_text(err));
  return {};
}

}  // namespace

std::expected<void, std::string> overwrite_in_place(const fs::path& target, std::string_view bytes) {
  auto fd = open_for_writing(target);
  if (!fd) return std::unexpected(fd.error());
  return overwrite_open_file(fd->get(), target, bytes);
}

namespace {

// Saves the user's file and keeps what makes it theirs. A link is followed
// to its file. A file the user may not write is refused as a direct write
// would refuse it. A file whose identity a new file would change, or whose
// folder takes no new file, is written over in place; any other is replaced
// through a temporary beside it, so a failed write leaves the old content
// whole.
std::expected<void, std::string> write_document(const std::string& path, std::string_view bytes) {
  std::error_code ec;
  fs::path target = path;
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    fs::path resolved = fs::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return util::write_file_atomic(target, bytes);
  auto fd = open_for_writing(target);
  if (!fd) return std::unexpected(fd.error());
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(os_error());
  fs::path dir = target.parent_path();
  bool folder_closed = ::faccessat(AT_FDCWD, dir.empty() ? "." : dir.c_str(), W_OK, AT_EACCESS) != 0 &&
                       (errno == EACCES || errno == EPERM || errno == EROFS);
  if (folder_closed || identity_of_its_own(fd->get(), st)) return overwrite_open_file(fd->get(), target, bytes);
  return replace_keeping_attributes(target, fd->get(), st, bytes);
}

}  // namespace

std::expected<std::string, std::string> check_save_path(std::string_view path) {
  if (path.empty()) return std::unexpected(std::string("empty save path"));
  std::string_view name = last_component(path);
  if (name == ".." || path.find_first_not_of('/') == std::string_view::npos) return std::string(path);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    std::string_view ext = name.substr(dot + 1);
    if (ext.size() == 3 && util::ascii_lower(ext) == "pdf") return std::string(path);
    return std::unexpected(std::string("only PDF files can be saved"));
  }
  // No extension: ".pdf" joins the last component (a trailing "/" goes).
  std::string_view kept = path;
  while (kept.size() > 1 && kept.back() == '/') kept.remove_suffix(1);
  return std::string(kept) + ".pdf";
}

std::expected<std::string, std::string> decode_pdf_data(std::string_view base64) {
  auto bytes = util::base64_decode_checked(base64);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > MAX_SAVE_BYTES) return std::unexpected(std::string("file too large to save in the desktop shell"));
  return bytes;
}

bool opens_in_viewer(const Application& app, const std::string& name, std::string_view head) {
  // What the editor produces and a user opens with a viewer, each extension
  // with the one content type it must have.
  static constexpr std::pair<std::string_view, std::string_view> VIEWER_KINDS[] = {
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"md", "text/markdown"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
  };
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = util::ascii_lower(std::string_view(name).substr(dot + 1));
  const std::string_view* kind = nullptr;
  for (const auto& [e, type] : VIEWER_KINDS)
    if (ext == e) kind = &type;
  if (!kind) return false;
  const std::string type(*kind);
  auto types = app.content_types(name, head);
  // The system takes the name for that kind, and the bytes are of it or of a
  // more general one (a DOCX reads as a ZIP archive, Markdown as text).
  if (!app.content_type_is_a(types.by_name, type)) return false;
  return head.empty() || app.content_type_is_a(type, types.by_data);
}

std::string not_a_file_text(const std::string& path) {
  return fmt::format("not a file: {}", util::to_utf8_lossy(path));
}

std::expected<std::string, std::string> check_session_download(const std::string& path) {
  const std::string refused = "file non scaricato in questa sessione";
  auto file = util::checked_path(path);
  if (!file) return std::unexpected(refused);
  bool known = false;
  {
    std::lock_guard l(rete::SESSION_DOWNLOADS.mu);
    for (const auto& p : rete::SESSION_DOWNLOADS.paths)
      if (same_path_components(p, path)) known = true;
  }
  struct stat st {};
  if (!known || ::stat(file->c_str(), &st) != 0) return std::unexpected(refused);
  return path;
}

namespace {

// The system opens for the page only what a viewer shows, never what runs,
// installs or mounts: a file of a viewer kind, by its name and by its bytes,
// without an exec bit.
std::expected<void, std::string> refuse_executable(const Application& app, const std::string& path) {
  const std::string refused = "file eseguibile: non lo apro";
  auto file = util::open_regular_file(path);
  if (!file) return std::unexpected(file.error() == EINVAL ? refused : util::os_error_text(file.error()));
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(os_error());
  if ((st.st_mode & 0111) != 0) return std::unexpected(refused);
  char head[4096];
  ssize_t n = st.st_size > 0 ? ::pread(file->get(), head, sizeof head, 0) : 0;
  if (n < 0) return std::unexpected(os_error());
  if (!opens_in_viewer(app, std::string(last_component(path)), std::string_view(head, static_cast<std::size_t>(n))))
    return std::unexpected(refused);
  return {};
}

}  // namespace

std::optional<std::string> external_url(std::string_view url) {
  auto parsed = context::parse_web_url(util::trim_white_space(url));
  if (!parsed) return std::nullopt;
  static constexpr std::string_view ALLOWED_EXTERNAL_SCHEMES[] = {"http", "https", "mailto", "tel", "sms", "ftp"};
  if (std::find(std::begin(ALLOWED_EXTERNAL_SCHEMES), std::end(ALLOWED_EXTERNAL_SCHEMES), parsed->scheme) ==
      std::end(ALLOWED_EXTERNAL_SCHEMES))
    return std::nullopt;
  if (parsed->opaque_path) {
    if (parsed->path.empty()) return std::nullopt;
    // The opener takes a URI: blanks of an opaque path are escaped too.
    parsed->path = util::replace_all(parsed->path, " ", "%20");
  } else if (!parsed->host || parsed->host->empty()) {
    return std::nullopt;
  }
  // No user name or password reaches the browser.
  parsed->username.clear();
  parsed->password.reset();
  return context::serialize_web_url(*parsed);
}

void record_save_choice(Application& app, const std::string& label, const std::string& path) {
  auto documents = app.state<Documents>();
  if (!documents) return;
  std::lock_guard l(documents->mu);
  auto& choices = documents->windows[label].save_choices;
  if (std::find(choices.begin(), choices.end(), path) == choices.end()) choices.push_back(path);
}

// ------------------------------------------------------------------ bodies

void open_file_path(Application& app, const CommandRequest& req, const Responder& r) {
  auto path = string_arg(req, "path");
  if (!path) return r.reject(path.error());
  // The page opens only what the program handed it; anything else is not
  // there for it.
  if (!was_handed_over(app, *path)) return r.reject(file_not_found_text(*path));
  answer(r, open_document(app, req.window_label, *path));
}

void take_pending_open_path(Application& app, const CommandRequest& req, const Responder& r) {
  auto documents = app.state<Documents>();
  if (!documents) return r.reject(state_not_managed_text("documents", req.name));
  WindowDoc doc = window_doc(*documents, req.window_label);
  if (!doc.open_path) return r.resolve(nullptr);
  auto json = serialize_pdf_file_info(pdf_file_info(*doc.open_path));
  if (!json) return r.reject(json.error());
  r.resolve(OrderedJson::parse(*json));
}

void load_open_file(Application& app, const CommandRequest& req, const Responder& r) {
  auto path = string_arg(req, "path");
  if (!path) return r.reject(path.error());
  auto documents = app.state<Documents>();
  if (!documents) return r.reject(state_not_managed_text("documents", req.name));
  WindowDoc doc = window_doc(*documents, req.window_label);
  // Off the main thread: a slow file system never holds the loop.
  platform::runtime().spawn_blocking(platform::Pool::Files, [&app, documents, label = req.window_label, path = *path,
                                                              doc = std::move(doc), r] {
    const std::string not_queued = "file is not in the desktop open queue";
    auto file = util::checked_path(path);
    if (!file || !doc.open_path || !same_document_path(*doc.open_path, path)) return r.reject(not_queued);
    // A document the live channel showed is read from the file it checked;
    // any other from the file the queued path named when it was handed over.
    util::Fd own;
    int fd = doc.open_file ? doc.open_file->get() : -1;
    if (fd < 0) {
      auto opened = open_handed_over(app, *doc.open_path);
      if (!opened) {
        const NotHandedOver& no = opened.error();
        if (!no.handed || no.err == 0) return r.reject(not_queued);
        return r.reject(no.err == EINVAL ? not_a_file_text(path) : util::os_error_text(no.err));
      }
      own = std::move(*opened);
      fd = own.get();
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return r.reject(os_error());
    if (!S_ISREG(st.st_mode)) return r.reject(not_a_file_text(path));
    if (static_cast<std::uint64_t>(st.st_size) > MAX_OPEN_BYTES)
      return r.reject("file too large to open in the desktop shell");
    {
      std::lock_guard l(documents->mu);
      documents->windows[label].current_path = path;
    }
    // The page saves under the text it read: that text names this file.
    record_handed_over(app, path, fd);
    auto bytes = util::read_open_file(fd);
    if (!bytes) return r.reject(bytes.error());
    r.resolve_bytes(std::move(*bytes));
  });
}

namespace {

// What both saves read first, with the first error in this order: the path
// as given and as checked, the Base64 text, the documents.
struct SaveRequest {
  std::string path, checked, base64;
  std::shared_ptr<Documents> documents;
};

std::expected<SaveRequest, std::string> save_request(Application& app, const CommandRequest& req) {
  auto path = string_arg(req, "path");
  if (!path) return std::unexpected(path.error());
  auto base64 = string_arg(req, "base64");
  if (!base64) return std::unexpected(base64.error());
  auto documents = app.state<Documents>();
  if (!documents) return std::unexpected(state_not_managed_text("documents", req.name));
  auto checked = check_save_path(*path);
  if (!checked) return std::unexpected(checked.error());
  return SaveRequest{std::move(*path), std::move(*checked), std::move(*base64), std::move(documents)};
}

}  // namespace

void save_file_path(Application& app, const CommandRequest& req, const Responder& r) {
  auto save = save_request(app, req);
  if (!save) return r.reject(save.error());
  const std::string& checked = save->checked;
  WindowDoc doc = window_doc(*save->documents, req.window_label);
  const std::string not_current = "file is not the current desktop document";
  if (util::holds_nul(checked) || !doc.current_path || *doc.current_path != checked) return r.reject(not_current);
  auto bytes = decode_pdf_data(save->base64);
  if (!bytes) return r.reject(bytes.error());
  // The file written is the one delivered (or none, when it has gone since),
  // never another one the path names by now.
  struct stat st {};
  bool gone = ::lstat(checked.c_str(), &st) != 0 && errno == ENOENT;
  if (!gone && !was_handed_over(app, checked)) return r.reject(not_current);
  auto written = write_document(checked, *bytes);
  if (written) record_handed_over(app, checked);
  answer(r, written);
}

void save_file_as(Application& app, const CommandRequest& req, const Responder& r) {
  auto save = save_request(app, req);
  if (!save) return r.reject(save.error());
  const std::string &path = save->path, &checked = save->checked;
  const auto& documents = save->documents;
  auto bytes = decode_pdf_data(save->base64);
  if (!bytes) return r.reject(bytes.error());
  // A new name only as the window's save dialog answered it (or the
  // window's own document): the page cannot pick a file on disk by itself.
  WindowDoc doc = window_doc(*documents, req.window_label);
  bool chosen = std::find(doc.save_choices.begin(), doc.save_choices.end(), path) != doc.save_choices.end();
  bool own = doc.current_path && *doc.current_path == checked;
  if (util::holds_nul(checked) || (!chosen && !own)) return r.reject("file not chosen in the save dialog");
  rete::record_recent_download(app, checked);
  if (auto w = write_document(checked, *bytes); !w) return r.reject(w.error());
  record_handed_over(app, checked);
  {
    std::lock_guard l(documents->mu);
    WindowDoc& entry = documents->windows[req.window_label];
    entry.open_path = checked;
    entry.open_file.reset();
    entry.current_path = checked;
    std::erase(entry.save_choices, path);
  }
  add_recent(app, local_recent_document(checked));
  r.resolve(nullptr);
}

void open_download(Application& app, const CommandRequest& req, const Responder& r) {
  auto path = string_arg(req, "path");
  if (!path) return r.reject(path.error());
  auto checked = check_session_download(*path);
  if (!checked) return r.reject(checked.error());
  if (auto ok = refuse_executable(app, *checked); !ok) return r.reject(ok.error());
  auto opened = platform::open_with_system(*checked);
  if (!opened) return r.reject(opened.error().text);
  r.resolve(nullptr);
}

void reveal_download(Application& app, const CommandRequest& req, const Responder& r) {
  auto path = string_arg(req, "path");
  if (!path) return r.reject(path.error());
  auto checked = check_session_download(*path);
  if (!checked) return r.reject(checked.error());
  // The file manager of the session shows the file selected; without one,
  // the folder holding it opens.
  auto shown = app.reveal_file(*checked);
  if (!shown) return r.reject(shown.error().text);
  r.resolve(nullptr);
}

void open_external(Application&, const CommandRequest& req, const Responder& r) {
  auto url = string_arg(req, "url");
  if (!url) return r.reject(url.error());
  auto target = external_url(*url);
  if (!target) {
    util::log_menu_item_error("link", fmt::format("schema non ammesso: {}", *url));
    return r.reject("schema non ammesso");
  }
  auto opened = platform::open_with_system(*target);
  if (!opened) return r.reject(opened.error().text);
  r.resolve(nullptr);
}

}  // namespace zanfo::commands
