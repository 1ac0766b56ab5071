/*
 * Turns files into PNG pictures for the page (a PDF's first page, another file's thumbnail, or an
 * icon) and builds the preview window's HTML from them. The commands read their arguments first,
 * then move the work to the render pool, where the file is opened once and its descriptor is
 * passed down to the renderers. Only the preview returns to the main thread, to make or reuse its
 * window. Shared between calls are the time limit, the counter for preview file names and the
 * managed PreviewTemp, which remembers the last page written so that the next one can delete it.
 */
#include "commands/thumbnails.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>

#include "commands/args.h"
#include "commands/documents.h"
#include "commands/states.h"
#include "lib/documents.h"
#include "lib/run_events.h"
#include "platform/application.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "platform/system.h"
#include "util/base64.h"
#include "util/files.h"
#include "util/paths.h"
#include "util/png.h"
#include "util/text.h"

namespace zanfo::commands {

namespace fs = std::filesystem;
using platform::Application;
using platform::CommandRequest;
using platform::Responder;

namespace {

// Atomic because render tasks read it while the setter may run on another thread. The default is
// 20 seconds.
std::atomic<long long> TIME_LIMIT_MS{20'000};
std::atomic<std::uint64_t> PREVIEW_COUNTER{0};

// A private work folder per call, removed with what it holds.
struct WorkFolder {
  // Stays empty until the folder has been made, so after a failed make_work_folder the destructor
  // has nothing to remove.
  fs::path path;
  ~WorkFolder() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

std::expected<void, std::string> make_work_folder(WorkFolder& folder) {
  auto base = platform::private_temp_dir();
  if (!base) return std::unexpected(fmt::format("temp dir: {}", base.error()));
  // mkdtemp replaces the six X in place, so it needs a writable string, and creates the folder
  // with access for the owner only.
  std::string tmpl = (*base / fmt::format("zanfo-ql-{}-XXXXXX", ::getpid())).string();
  if (!::mkdtemp(tmpl.data())) return std::unexpected(fmt::format("temp dir: {}", util::os_error_text(errno)));
  folder.path = tmpl;
  return {};
}

// The preview page: the picture centred, with the notice under an icon.
std::string preview_page(const std::string& name, const char* kind, const ThumbnailReply& picture,
                         const std::string& notice) {
  // Doubled braces are literal CSS braces for fmt. The name and the notice are inserted as they
  // are, so the caller must have HTML-escaped them. The kind becomes the CSS class: "page" fits
  // the window, "icon" is 128 pixels wide.
  return fmt::format(R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>{0}</title>
<style>
html, body {{ margin: 0; height: 100%; }}
body {{ background: #1e1e1e; color: #d8d8d8; font: 14px/1.5 system-ui, sans-serif;
  display: flex; flex-direction: column; align-items: center; justify-content: center; gap: 20px; }}
img.page {{ max-width: 100%; max-height: 100%; object-fit: contain; box-shadow: 0 8px 32px rgba(0, 0, 0, .45); }}
img.icon {{ width: 128px; height: auto; opacity: .9; }}
.fallback {{ text-align: center; margin: 0; opacity: .75; }}
.fallback span {{ display: block; margin-top: 6px; opacity: .6; }}
</style>
</head>
<body>
<img class="{1}" src="data:{2};base64,{3}" alt="{0}">
{4}
</body>
</html>
)",
                     name, kind, picture.mime, picture.base64, notice);
}

// A raw "#" or "?" would end the path part of the URL, so neither is in the list given to
// percent_encode.
std::string file_url(const fs::path& path) { return "file://" + util::percent_encode(path.string(), "/!$&'()*+,;=:@"); }

// The preview page of the file, written in the private folder: its file URL.
std::expected<std::string, std::string> preview_page_file(Application& app, const std::string& path,
                                                          const util::Fd* opened) {
  // Escaped once here, because the name goes into the title, the alt text and the fallback notice.
  std::string name = util::html_escape(file_display_name(path));
  const char* kind = "page";
  std::string notice;
  // The longest side asked for is 1800, the larger of the two numbers. Without a descriptor the
  // path form is used, which opens regular files only.
  auto picture = opened ? file_thumbnail(app, path, *opened, 1400, 1800) : pdf_thumbnail(path, 1400, 1800);
  if (!picture) {
    // A file whose first page cannot be drawn still gets a preview, made of its icon and a notice.
    // Only when the icon fails too is the call refused, with both errors in the text.
    auto icon = file_icon_png(app, path, 512);
    if (!icon)
      return std::unexpected(
          fmt::format("anteprima non riuscita ({}); icona di riserva: {}", picture.error(), icon.error()));
    picture = std::move(icon);
    kind = "icon";
    notice = "<p class=\"fallback\">Anteprima della prima pagina non disponibile<span>" + name + "</span></p>";
  }
  std::string page = preview_page(name, kind, *picture, notice);
  fs::path dir = preview_temp_dir();
  if (dir.empty()) return std::unexpected(fmt::format("temp dir anteprima: {}", util::os_error_text(EACCES)));
  if (auto made = util::create_dirs(dir); !made) return std::unexpected(fmt::format("temp dir anteprima: {}", made.error()));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link standing in the folder's place is refused by
  // the directory check below.
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(fmt::format("temp dir anteprima: {}", util::os_error_text(errno)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("temp dir anteprima non è una directory"));
  ::chmod(dir.c_str(), 0700);
  fs::path file;
  int fd = -1;
  // O_EXCL refuses a name that already exists, for example a page left by an earlier process,
  // whose counter also started at 0. Each try takes a new number, up to 16 times; an error other
  // than EEXIST ends the search at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    file = dir / fmt::format("preview-{}.html", PREVIEW_COUNTER.fetch_add(1));
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return std::unexpected(fmt::format("scrittura anteprima: {}", util::os_error_text(errno)));
  }
  if (fd < 0) return std::unexpected(std::string("impossibile creare il file di anteprima"));
  bool written = util::write_all(fd, page);
  // Kept before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (!written) return std::unexpected(fmt::format("scrittura anteprima: {}", util::os_error_text(err)));
  std::string url = file_url(file);
  // The new page is recorded only after it was written in full, so a failed preview leaves the
  // previous page in place. The exchange hands each old name to one caller, which deletes it after
  // the lock is released.
  if (auto state = app.state<PreviewTemp>()) {
    std::optional<std::string> old;
    {
      std::lock_guard l(state->mu);
      old = std::exchange(state->file, file.string());
    }
    if (old) ::unlink(old->c_str());
  }
  return url;
}

// Main thread: the one "pdf-preview" window shows the page.
std::expected<void, std::string> show_preview_window(Application& app, const std::string& path, const std::string& url) {
  std::string title = file_display_name(path);
  // An open preview window is reused for the next file and brought to the front. The size below is
  // asked for only when the window is first made.
  if (auto window = app.get_window("pdf-preview")) {
    window->navigate(url);
    window->set_title(title);
    window->set_focus();
    return {};
  }
  platform::WindowOptions opts;
  opts.label = "pdf-preview";
  opts.url = url;
  opts.title = title;
  opts.inner_size = platform::LogicalSize{900, 1100};
  auto made = app.create_window(opts);
  if (!made) return std::unexpected(made.error());
  return {};
}

}  // namespace

OrderedJson thumbnail_json(const ThumbnailReply& reply) {
  return OrderedJson{{"mime", reply.mime}, {"base64", reply.base64}, {"width", reply.width}, {"height", reply.height}};
}

OrderedJson thumbnail_logging_json() {
  // A fixed answer that agrees with set_thumbnail_logging, which refuses every change.
  return OrderedJson{{"supported", false}, {"enabled", false}, {"log_path", nullptr}};
}

// Read at the start of each run, so a new limit counts from the next renderer started.
std::chrono::milliseconds thumbnail_time_limit() { return std::chrono::milliseconds(TIME_LIMIT_MS.load()); }
void set_thumbnail_time_limit(std::chrono::milliseconds limit) { TIME_LIMIT_MS.store(limit.count()); }

std::expected<ThumbnailReply, std::string> pdf_thumbnail(const std::string& path, std::uint32_t width,
                                                         std::uint32_t height) {
  auto checked = util::checked_path(path);
  if (!checked) return std::unexpected(file_not_found_text(path));
  // Only a regular file, opened here: the renderer reads this descriptor, so
  // a FIFO or a device swapped in later is never what it opens.
  auto file = util::open_regular_file(*checked);
  // EINVAL stands for a path that exists but is not a regular file. Other failures to open are
  // reported as not found.
  if (!file) return std::unexpected(file.error() == EINVAL ? not_a_file_text(path) : file_not_found_text(path));
  return pdf_thumbnail(path, *file, width, height);
}

std::expected<ThumbnailReply, std::string> pdf_thumbnail(const std::string& path, const util::Fd& file,
                                                         std::uint32_t width, std::uint32_t height) {
  struct stat st {};
  // Checked on the descriptor, not on the path, so the test is about the very file the renderer
  // will read.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(not_a_file_text(path));
  // Declared before the first step that can fail, so every return below removes the folder and the
  // picture in it.
  WorkFolder work;
  if (auto made = make_work_folder(work); !made) return std::unexpected(made.error());
  // The box becomes one number for the longest side: 1400 x 1800 gives 1800, 10 x 20 is raised to
  // 32, and 5000 x 100 is lowered to 2048.
  std::uint32_t size = std::clamp<std::uint32_t>(std::max(width, height), 32, 2048);
  // With -singlefile pdftoppm adds no page number to this root, only the extension, which is why
  // page.png is read back below.
  fs::path base = work.path / "page";
  // "-": the document comes on standard input.
  auto run = platform::run_child({"pdftoppm", "-png", "-f", "1", "-l", "1", "-singlefile", "-scale-to",
                                  std::to_string(size), "-", base.string()},
                                 thumbnail_time_limit(), file.get());
  if (!run) return std::unexpected(fmt::format("pdftoppm: {}", run.error()));
  // A child ended by a signal has not exited normally and counts as failed, just like a timeout or
  // a nonzero status.
  if (run->timed_out || !run->exited || run->status != 0) return std::unexpected(std::string("pdftoppm failed"));
  auto bytes = util::read_file(work.path / "page.png");
  if (!bytes) return std::unexpected(fmt::format("read thumbnail: {}", bytes.error()));
  // Only the longest side is known beforehand, so the real size is read from the picture. An A4
  // portrait page at 1800 comes out about 1273 wide.
  auto dims = util::png_size(*bytes);
  if (!dims) return std::unexpected(fmt::format("decode thumbnail: {}", dims.error()));
  return ThumbnailReply{"image/png", util::base64_encode(*bytes), dims->first, dims->second};
}

std::expected<ThumbnailReply, std::string> file_thumbnail(const Application& app, const std::string& path,
                                                          const util::Fd& file, std::uint32_t width,
                                                          std::uint32_t height) {
  // The name alone decides whether this is a PDF; the content still comes from the open
  // descriptor.
  if (is_pdf(path)) return pdf_thumbnail(path, file, width, height);
  // A folder has no picture of its content.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(not_a_file_text(path));
  std::uint32_t size = std::clamp<std::uint32_t>(std::max(width, height), 32, 2048);
  auto png = app.file_thumbnail(path, file.get(), size, thumbnail_time_limit());
  if (!png) return std::unexpected(png.error());
  auto dims = util::png_size(*png);
  if (!dims) return std::unexpected(fmt::format("decode thumbnail: {}", dims.error()));
  return ThumbnailReply{"image/png", util::base64_encode(*png), dims->first, dims->second};
}

std::expected<ThumbnailReply, std::string> file_icon_png(const Application& app, const std::string& path,
                                                         std::uint32_t size) {
  auto checked = util::checked_path(path);
  struct stat st {};
  if (!checked || ::stat(checked->c_str(), &st) != 0) return std::unexpected(file_not_found_text(path));
  // A folder has its icon; a FIFO, a device or a socket is never looked into.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(not_a_file_text(path));
  // Clamped before the icon is fetched and resized, so the width and height in the reply are those
  // of the picture: a request for 1000 yields 512 x 512.
  size = std::clamp<std::uint32_t>(size, 16, 512);
  auto icon = app.file_icon(path, size);
  if (!icon) return std::unexpected(icon.error());
  auto image = util::decode_png(*icon);
  if (!image) return std::unexpected(fmt::format("decode icon: {}", image.error()));
  // The platform's icon may have another size, so it is always decoded and scaled to the exact
  // square asked for.
  auto png = util::encode_png(util::resize_lanczos3(*image, size, size));
  if (!png) return std::unexpected(fmt::format("encode PNG: {}", png.error()));
  return ThumbnailReply{"image/png", util::base64_encode(*png), size, size};
}

// Thumbnails, icons and previews are made off the main thread: a renderer
// may take up to its time limit, and no command waits behind it.
namespace {

// The handed-over file of a thumbnail, icon or preview; a path the program
// never handed over, or that names another file by now, is not found.
std::expected<util::Fd, std::string> handed_over_file(const Application& app, const std::string& path) {
  auto file = open_handed_over(app, path);
  if (file) return std::move(*file);
  // Only a handed-over path can be told that it is not a file. A path that was never handed over
  // gets the same text as a missing one.
  if (file.error().handed && file.error().err == EINVAL) return std::unexpected(not_a_file_text(path));
  return std::unexpected(file_not_found_text(path));
}

}  // namespace

void get_file_thumbnail(Application& app, const CommandRequest& req, const Responder& r) {
  auto path = string_arg(req, "path");
  if (!path) return r.reject(path.error());
  auto width = opt_u32_arg(req, "width");
  // Two layers: the outer one carries the error of a bad value, the inner one is empty when the
  // argument is absent, and then 256 is used below.
  if (!width) return r.reject(width.error());
  auto height = opt_u32_arg(req, "height");
  if (!height) return r.reject(height.error());
  // The task may run after this function has returned, so it holds its own copies of the path and
  // the responder. The application is held by reference and must outlive the task.
  platform::runtime().spawn_blocking(platform::Pool::Render, [&app, path = *path, w = width->value_or(256),
                                                              h = height->value_or(256), r] {
    auto file = handed_over_file(app, path);
    if (!file) return r.reject(file.error());
    auto thumb = file_thumbnail(app, path, *file, w, h);
    if (!thumb) return r.reject(thumb.error());
    r.resolve(thumbnail_json(*thumb));
  });
}

void get_file_icon(Application& app, const CommandRequest& req, const Responder& r) {
  auto path = string_arg(req, "path");
  if (!path) return r.reject(path.error());
  auto size = opt_u32_arg(req, "size");
  if (!size) return r.reject(size.error());
  platform::runtime().spawn_blocking(platform::Pool::Render, [&app, path = *path, s = size->value_or(128), r] {
    auto file = handed_over_file(app, path);
    if (!file) return r.reject(file.error());
    if (is_pdf(path)) {
      // A PDF that cannot be rendered is not refused here; it falls through to the icon of its
      // type.
      if (auto thumb = pdf_thumbnail(path, *file, s, s)) return r.resolve(thumbnail_json(*thumb));
    }
    auto icon = file_icon_png(app, path, s);
    if (!icon) return r.reject(icon.error());
    r.resolve(thumbnail_json(*icon));
  });
}

void preview_file(Application& app, const CommandRequest& req, const Responder& r) {
  auto path = string_arg(req, "path");
  if (!path) return r.reject(path.error());
  platform::runtime().spawn_blocking(platform::Pool::Render, [&app, path = *path, r] {
    // A handed-over FIFO or device is never opened: its preview fails below.
    auto file = open_handed_over(app, path);
    // Two cases go on: an opened file, and a handed-over path that is not a regular file, which is
    // passed on below as a null descriptor.
    if (!file && !(file.error().handed && file.error().err == EINVAL)) return r.reject(file_not_found_text(path));
    // No Quick Look panel here: the preview is always the program's own window
    // (never the system's PDF viewer, which may be this program).
    auto page = preview_page_file(app, path, file ? &*file : nullptr);
    if (!page) return r.reject(page.error());
    // Windows are made on the main thread.
    bool posted = app.post([&app, path, url = *page, r] {
      // Runs later on the main thread, so it works on its own copies of the path and URL, and the
      // page is answered from here once the window is up.
      auto shown = show_preview_window(app, path, url);
      if (!shown) return r.reject(shown.error());
      r.resolve(nullptr);
    });
    // A task that was not accepted will not answer, so the refusal is sent from here.
    if (!posted) r.reject("the main thread does not take work any more");
  });
}

void get_thumbnail_logging(Application&, const CommandRequest&, const Responder& r) {
  r.resolve(thumbnail_logging_json());
}

void set_thumbnail_logging(Application&, const CommandRequest& req, const Responder& r) {
  // The argument is still checked, so a malformed call gets the argument's error and a well-formed
  // one gets the refusal.
  auto enabled = bool_arg(req, "enabled");
  if (!enabled) return r.reject(enabled.error());
  r.reject("platform not supported");
}

}  // namespace zanfo::commands
