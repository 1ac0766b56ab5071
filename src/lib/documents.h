#pragma once
// Putting a local PDF into an editor window: the PDF test, which window shows
// a document, and the queue of a window's document.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lib/records.h"
#include "util/fd.h"

namespace zanfo {

namespace platform {
class Application;
}
struct Documents;
struct WindowDoc;

// A file handed to the page; its JSON is the argument of the page's document
// hook and the answer of take_pending_open_path.
struct PdfFileInfo {
  std::string path;  // invalid UTF-8 as U+FFFD
  std::string name;
  std::string mime = "application/pdf";
  std::uint64_t size = 0;
  bool operator==(const PdfFileInfo&) const = default;
};

// The final component of a path the way a path library names it: trailing
// separators and "." components do not count; none for a path ending in ".."
// or made of the root alone.
std::optional<std::string_view> path_file_name(std::string_view path);

// The final component when it is there, valid UTF-8 and not empty, else
// "document.pdf".
std::string file_display_name(std::string_view path);

// The extension (after the last dot of the final component, not a leading
// one) is "pdf" in any ASCII case.
bool is_pdf(std::string_view path);

PdfFileInfo pdf_file_info(const std::string& path);
// One compact JSON line (U+2028 and U+2029 escaped, so it stays one script line).
std::expected<std::string, std::string> serialize_pdf_file_info(const PdfFileInfo& info);

RecentDocument local_recent_document(const std::string& path);

// Equal as paths (same components), or both canonicalize to equal paths.
bool same_path_components(std::string_view a, std::string_view b);
bool same_document_path(const std::string& a, const std::string& b);

// A copy of the window's record; the empty record when there is none.
WindowDoc window_doc(Documents& documents, const std::string& label);

// The editor window (lowest number first) whose queued or delivered document
// is the path.
std::optional<std::string> window_for_path(const platform::Application& app, const std::string& path);

// "file not found: {path}", the path as UTF-8 (invalid bytes replaced).
std::string file_not_found_text(std::string_view path);

// Queues the PDF for the window: its open_path, the recent documents, and the
// page's document hook. Fails with "not a pdf" or "file not found: {}" and
// then changes nothing.
std::expected<void, std::string> queue_pdf(platform::Application& app, const std::string& label,
                                           const std::string& path);

// Focuses the window that already shows the document, else queues it in the
// given window.
std::expected<void, std::string> open_document(platform::Application& app, const std::string& label,
                                               const std::string& path);

// ---- What the program handed to its pages.
// A page names a local file only when the program itself handed it over: a
// launch, a drop, an open dialog, a received-PDF notice, a download of this
// run, the live channel, or a local recent document. A hand-over notes the
// file the path named then: once the path names another file (a link turned
// elsewhere, another file put in its place), it is no longer what was handed
// over. A local recent document of an earlier run counts with what it names
// until this run hands it over.

inline constexpr std::size_t MAX_HANDED_OVER = 4096;

// Notes that the path was handed over, with the file it names now (links
// followed); a path that names nothing is not noted.
void record_handed_over(platform::Application& app, const std::string& path);
// The same, with the file open at `fd` (one that was checked before).
void record_handed_over(platform::Application& app, const std::string& path, int fd);

// Why a page may not have a path.
struct NotHandedOver {
  bool handed = false;  // false: never handed over; nothing was touched
  int err = 0;          // when handed: the system's error, or 0 when the path names another file now
};

// The handed-over file, opened for reading: a regular file or a folder
// (anything else is EINVAL, and is not opened).
std::expected<util::Fd, NotHandedOver> open_handed_over(const platform::Application& app, const std::string& path);
// The path was handed over and names that file still.
bool was_handed_over(const platform::Application& app, const std::string& path);

}  // namespace zanfo
