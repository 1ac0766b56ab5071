/*
 * Tells whether this program is the default for PDF documents and makes it so on request, through
 * desktop entries and the platform's default-application calls. Both paths start from the
 * program's own desktop id and look for its desktop file. The status query holds the calling
 * thread for a short limit, while the change runs on a worker pool under the full adjustable
 * limit.
 */
#include "commands/default_pdf.h"

#include <algorithm>
#include <atomic>

#include "commands/received.h"
#include "platform/application.h"
#include "platform/desktop_entry.h"
#include "platform/runtime.h"

namespace zanfo::commands {

using platform::Application;
using platform::CommandRequest;
using platform::Responder;

namespace {

constexpr std::string_view PDF_MIME = "application/pdf";
// Atomic because the pool's thread reads it as well as the thread asking for the status.
std::atomic<long long> TIME_LIMIT_MS{30000};
constexpr std::chrono::milliseconds QUERY_LIMIT{5000};

}  // namespace

std::chrono::milliseconds default_pdf_time_limit() { return std::chrono::milliseconds(TIME_LIMIT_MS.load()); }
void set_default_pdf_time_limit(std::chrono::milliseconds limit) { TIME_LIMIT_MS.store(limit.count()); }

Json default_pdf_status_json(const DefaultPdfStatus& status) {
  Json out;
  out["supported"] = status.supported;
  out["is_default"] = status.is_default;
  // The key is there even without a name, as null.
  out["current"] = status.current ? Json(*status.current) : Json(nullptr);
  return out;
}

std::string strip_app_suffix(std::string_view name) {
  while (name.ends_with(".app")) name.remove_suffix(4);
  return std::string(name);
}

DefaultPdfStatus default_pdf_app_status() {
  DefaultPdfStatus status;
  const std::string own = app_desktop_id();
  status.supported = platform::find_desktop_file(own).has_value();
  // The query runs on the caller's thread (the main thread): a short limit.
  auto id = platform::query_default_app(PDF_MIME, std::min(default_pdf_time_limit(), QUERY_LIMIT));
  // A failed query and an answer naming no default end alike: only the supported flag is filled
  // in.
  if (!id || !*id) return status;
  if (auto file = platform::find_desktop_file(**id))
    if (auto name = platform::desktop_entry_name(*file)) status.current = strip_app_suffix(*name);
  // A matching id is not enough: without a readable display name this stays false, so a true value
  // means current is set.
  status.is_default = status.current && **id == own;
  return status;
}

std::expected<bool, std::string> set_default_pdf_handler() {
  const std::string own = app_desktop_id();
  // The same test that fills the supported flag of the status.
  if (!platform::find_desktop_file(own)) return std::unexpected("platform not supported");
  auto done = platform::set_default_app(own, PDF_MIME, default_pdf_time_limit());
  if (!done) return std::unexpected(done.error());
  return true;
}

void get_default_pdf_status(Application&, const CommandRequest&, const Responder& r) {
  r.resolve(default_pdf_status_json(default_pdf_app_status()));
}

void request_default_pdf(Application&, const CommandRequest&, const Responder& r) {
  try {
    // The task copies the Responder because it can outlive this call.
    platform::runtime().spawn_blocking(platform::Pool::Render, [r] {
      auto done = set_default_pdf_handler();
      if (done)
        r.resolve(true);
      else
        r.reject(done.error());
    });
  } catch (const std::exception& e) {
    // Reached when the task cannot be queued; the outcome of the change itself is answered inside
    // the task.
    r.reject(e.what());
  }
}

}  // namespace zanfo::commands
