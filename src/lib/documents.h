#pragma once
// Putting a local PDF into an editor window: the PDF test, which window shows
// a document, and the queue of a window's document.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lib/records.h"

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

// Queues the PDF for the window: its open_path, the recent documents, and the
// page's document hook. Fails with "not a pdf" or "file not found: {}" and
// then changes nothing.
std::expected<void, std::string> queue_pdf(platform::Application& app, const std::string& label,
                                           const std::string& path);

// Focuses the window that already shows the document, else queues it in the
// given window.
std::expected<void, std::string> open_document(platform::Application& app, const std::string& label,
                                               const std::string& path);

}  // namespace zanfo
