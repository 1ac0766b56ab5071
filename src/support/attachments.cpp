/*
 * Gathers the attachments of a support request and posts them one at a time. attach_files drives
 * the work: by flag it takes the window's document, the page's console text or the trace, and
 * passes the bytes to upload_attachment, which builds and sends one request. The two texts first
 * go through scrub_user_paths and then single_entry_zip, in that order, because names can no
 * longer be masked once the text is packed. A failed upload does not stop the following ones; its
 * file name goes into the returned list.
 */
#include "support/attachments.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <cerrno>
#include <fstream>

#include "lib/documents.h"
#include "lib/settings.h"
#include "lib/states.h"
#include "mcp/prefs.h"
#include "support/page_query.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zanfo::support {

namespace {

// Lower case and without the dot, the form is_attachable_extension compares with; an entry written
// otherwise would not match.
constexpr std::array<std::string_view, 16> EXTENSIONS = {"pdf", "zip", "doc", "docx", "csv", "xls", "xlsx", "png",
                                                         "jpg", "jpeg", "gif", "webp", "mp4", "mov", "mp3", "m4a"};

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
// Low half first, so the bytes are little-endian on every host: 0x04034b50 comes out as 50 4B 03
// 04, the "PK" mark a ZIP file begins with.
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// From "version needed" to the extra field's length: the same in the local
// header and in the central directory.
void entry_fields(std::string& out, std::uint32_t crc, std::uint32_t size, std::uint32_t name_length) {
  put16(out, 20);      // version needed to extract
  put16(out, 0x0800);  // the name is UTF-8
  put16(out, 0);       // stored
  put16(out, 0);       // time
  // Packed as years since 1980 << 9 | month << 5 | day: 0 | 32 | 1 = 0x21.
  put16(out, 0x0021);  // 1980-01-01
  put32(out, crc);
  // Compressed and uncompressed size, equal because the data is stored as it is.
  put32(out, size);
  put32(out, size);
  put16(out, name_length);
  put16(out, 0);
}

// At most limit + 1 bytes: a file that grew past the limit since it was
// checked is seen to be too large without being read whole.
std::optional<std::string> read_bounded(const fs::path& path, std::uint64_t limit) {
  auto file = util::open_regular_file(path);
  if (!file) return std::nullopt;
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    // Asks for at most one byte past the limit: with a limit of 100 and 90 bytes held it asks for
    // 11, so a larger file ends the loop with 101 bytes and is refused below. A file of exactly
    // 100 bytes ends with a read of 0.
    ssize_t n = ::read(file->get(), buf, std::min<std::uint64_t>(sizeof buf, limit + 1 - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > limit) return std::nullopt;
  return out;
}

std::string file_name_text(const fs::path& path) { return util::to_utf8_lossy(path.filename().string()); }

}  // namespace

bool is_attachable_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  // The extension comes with its dot, so fewer than two bytes means none at all or a name ending
  // in a bare dot.
  if (ext.size() < 2 || !util::is_valid_utf8(ext)) return false;
  ext = util::ascii_lower(ext.substr(1));
  if (std::find(EXTENSIONS.begin(), EXTENSIONS.end(), ext) == EXTENSIONS.end()) return false;
  struct stat st {};
  // stat follows links, so a link to a regular file passes, while a folder or a device named like
  // a document does not.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return static_cast<std::uint64_t>(st.st_size) <= MAX_ATTACHMENT_BYTES;
}

std::optional<fs::path> support_attachable_document(platform::Application& app, const std::string& label) {
  auto docs = app.state<Documents>();
  if (!docs) return std::nullopt;
  auto doc = window_doc(*docs, label);
  if (!doc.current_path || doc.current_path->empty()) return std::nullopt;
  // The delivered file, not another one its path names by now.
  if (!was_handed_over(app, *doc.current_path)) return std::nullopt;
  fs::path path(*doc.current_path);
  if (!is_attachable_extension(path)) return std::nullopt;
  return path;
}

std::string filename_header_value(std::string_view name) {
  bool plain = true;
  // One byte outside the range, a line break included, sends the whole name through the encoding:
  // "perché.pdf" becomes "perch%C3%A9.pdf".
  for (unsigned char c : name)
    if (c < 0x20 || c > 0x7E) plain = false;
  if (plain) return std::string(name);
  // A name of non-ASCII text is never "." or "..", so the dots stay.
  return percent_encode_segment(name);
}

std::uint32_t crc32_of(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    // One step per bit: 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so
    // the polynomial is applied without a branch. The text "123456789" must give 0xCBF43926, and
    // empty data gives 0.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string single_entry_zip(std::string_view name, std::string_view data) {
  // The format holds sizes in 32 bits and the name length in 16; attach_files stays far below both
  // with short names and text of at most 2 MiB.
  const auto n = static_cast<std::uint32_t>(name.size());
  const auto size = static_cast<std::uint32_t>(data.size());
  const std::uint32_t crc = crc32_of(data);
  std::string out;
  out.reserve(data.size() + 2 * name.size() + 128);
  // Local file header, name, data.
  put32(out, 0x04034b50);
  entry_fields(out, crc, size, n);
  out.append(name);
  out.append(data);
  // Central directory header.
  put32(out, 0x02014b50);
  put16(out, 20);  // version made by
  entry_fields(out, crc, size, n);
  // Comment length, disk number and internal attributes, then the external attributes and the
  // offset of the local header, which is 0 because the archive begins with it.
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  put32(out, 0);
  put32(out, 0);
  out.append(name);
  // End of central directory.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  // The fixed parts of the central and local headers take 46 and 30 bytes. For "console.txt" (11
  // bytes) with 100 bytes of data the directory is 57 bytes long and starts at 30 + 11 + 100 =
  // 141.
  put32(out, 46 + n);
  put32(out, 30 + n + size);
  put16(out, 0);
  return out;
}

std::string scrub_user_paths(std::string_view text) {
  // Linux homes are /home/<name>/ besides the macOS and Windows forms.
  static constexpr std::array<std::string_view, 3> MARKS = {"/users/", "\\users\\", "/home/"};
  // Lowering ASCII letters moves no byte, so a position found here is also valid in text, from
  // which the output is copied with its own case.
  const std::string lower = util::ascii_lower(text);
  std::string out;
  out.reserve(std::min(text.size(), MAX_SCRUBBED_BYTES) + 64);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t best = std::string::npos, len = 0;
    for (auto mark : MARKS) {
      auto at = lower.find(mark, pos);
      // The earliest mark wins; npos is the largest value, so a mark that is not found never
      // replaces one that is.
      if (at < best) {
        best = at;
        len = mark.size();
      }
    }
    if (best == std::string::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, best + len - pos));
    out += "\u2026";
    pos = best + len;
    // The name runs up to a quote, a slash, a backslash or a line end; a space does not end it.
    // The stop character is not consumed, so it is copied next and may itself begin another mark:
    // "/home/bob/a.pdf" gives "/home/…/a.pdf". With no stop the rest of the text is masked.
    auto stop = text.find_first_of("\"'/\\\n", pos);
    pos = stop == std::string_view::npos ? text.size() : stop;
  }
  if (out.size() <= MAX_SCRUBBED_BYTES) return out;
  // Cut only after masking: cutting first could remove a mark and leave the name behind it
  // readable.
  std::size_t from = out.size() - MAX_SCRUBBED_BYTES;
  while (from < out.size() && (static_cast<unsigned char>(out[from]) & 0xC0) == 0x80) ++from;
  if (auto nl = out.find('\n', from); nl != std::string::npos) from = nl + 1;
  return out.substr(from);
}

std::optional<std::string> trace_attachment_text(const fs::path& mcp_folder) {
  // The trace is no settings file: it may be larger than one.
  auto utf8 = [](const fs::path& p) -> std::optional<std::string> {
    auto text = util::read_file(p);
    if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
  };
  // The older part goes first to keep the order of time, and a missing or invalid one is simply
  // left out.
  auto older = utf8(mcp_folder / "trace.1.jsonl");
  auto current = utf8(mcp_folder / "trace.jsonl");
  if (!current) return std::nullopt;
  std::string joined = older.value_or("") + *current;
  std::string text;
  text.reserve(joined.size());
  // JSON text writes a backslash as two, and scrub_user_paths looks for single ones, so this has
  // to come before it. Pairs are taken from the left: four backslashes become two.
  for (std::size_t i = 0; i < joined.size(); ++i) {
    text += joined[i];
    if (joined[i] == '\\' && i + 1 < joined.size() && joined[i + 1] == '\\') ++i;
  }
  if (util::is_blank(text)) return std::nullopt;
  return text;
}

std::expected<void, SupportError> upload_attachment(const SupportLanguage& lang, std::string_view reference,
                                                    std::string_view upload_token, std::string_view file_name,
                                                    std::string_view bytes) {
  auto client = support_client(lang.version);
  if (!client) return std::unexpected(client.error());
  // The service's values never shape a header or the path unchecked.
  if (!is_safe_header_token(upload_token)) return std::unexpected(SupportError::server("risposta inattesa"));
  // The encoding keeps the reference one path segment: "a/b" becomes "a%2Fb".
  auto req = support_request(*client, "POST", "/tickets/" + percent_encode_segment(reference) + "/attachments",
                             lang.language);
  req.headers.emplace_back("Content-Type", "application/octet-stream");
  req.headers.emplace_back("X-Upload-Token", std::string(upload_token));
  req.headers.emplace_back("X-Filename", filename_header_value(file_name));
  req.body = std::string(bytes);
  auto answer = send_support_request(*client, req);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status < 300) return {};
  return std::unexpected(support_error_from_response(answer->status, answer->body));
}

std::vector<std::string> attach_files(platform::Application& app, const std::string& source, AttachmentFlags flags,
                                      const SupportLanguage& lang, std::string_view reference,
                                      std::string_view upload_token) {
  std::vector<std::string> rejected;
  auto upload = [&](const std::string& name, std::string_view bytes) {
    // Only the name is kept; the reason of the failure is dropped here.
    if (!upload_attachment(lang, reference, upload_token, name, bytes)) rejected.push_back(name);
  };
  // With no attachable document nothing is reported; one that passed the test but can no longer be
  // read counts as rejected. An empty file is still uploaded.
  if (flags.pdf)
    if (auto path = support_attachable_document(app, source)) {
      std::string name = file_name_text(*path);
      std::optional<std::string> bytes;
      if (is_attachable_extension(*path)) bytes = read_bounded(*path, MAX_ATTACHMENT_BYTES);
      if (bytes) upload(name, *bytes);
      else rejected.push_back(name);
    }
  // No answer from the page means no log attachment and no entry in the rejected list.
  if (flags.logs)
    if (auto console = ask_page(app, source, "console", CONSOLE_EXPR)) {
      std::string name = fmt::format("zanfo-log-{}.zip", util::unix_seconds_now());
      upload(name, single_entry_zip("console.txt", scrub_user_paths(*console)));
    }
  if (flags.mcp_trace)
    if (auto dir = mcp::mcp_dir())
      if (auto trace = trace_attachment_text(*dir)) {
        std::string name = fmt::format("zanfo-mcp-{}.zip", util::unix_seconds_now());
        upload(name, single_entry_zip("mcp-trace.jsonl", scrub_user_paths(*trace)));
      }
  return rejected;
}

}  // namespace zanfo::support
