/*
 * Gets PNG thumbnails for files in two independent ways and shrinks PNGs to a requested size. The
 * cache lookup turns a path into a URI, hashes that into a file name, and accepts a cached image
 * only if its embedded texts match the URI and the modification time of the open descriptor. The
 * other way picks an installed thumbnailer by MIME type, expands its Exec line into arguments,
 * runs it with a time limit and reads back the PNG it wrote. Neither way calls the scaling step,
 * so the image they return may differ from the requested size. No state is kept here between
 * calls.
 */
#include "platform/thumbnails.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/desktop_entry.h"
#include "platform/process.h"
#include "platform/system.h"
#include "util/files.h"
#include "util/paths.h"
#include "util/png.h"
#include "util/text.h"

namespace zanfo::platform {

namespace fs = std::filesystem;

namespace {

// Upper bound on the pixels fit_png will decode; 8192 x 8192 is exactly at the limit and still
// passes.
constexpr std::uint64_t MAX_PIXELS = 64ull * 1024 * 1024;

std::string md5_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) return {};
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// The tEXt chunks of a PNG file, keyword to text.
std::map<std::string, std::string> png_texts(std::string_view png) {
  // A keyword that occurs twice keeps its first text, because emplace does not overwrite. Chunk
  // checksums are not verified, and a truncated file yields the texts read before the cut.
  std::map<std::string, std::string> out;
  if (png.size() < 8 || png.substr(0, 8) != "\x89PNG\r\n\x1a\n") return out;
  // Each chunk is a 4-byte big-endian length, a 4-byte type, the data and a 4-byte checksum, hence
  // 12 bytes besides the data. A 13-byte IHDR at offset 8 puts the next chunk at 8 + 12 + 13 = 33.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(png[i])); };
    std::uint32_t length = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    std::string_view type = png.substr(at + 4, 4);
    // The loop condition guarantees at + 12 <= png.size(), so this subtraction cannot wrap;
    // writing it as a sum with the untrusted length would need its own overflow care.
    if (length > png.size() - at - 12) break;
    if (type == "tEXt") {
      std::string_view data = png.substr(at + 8, length);
      auto nul = data.find('\0');
      if (nul != std::string_view::npos) out.emplace(std::string(data.substr(0, nul)), std::string(data.substr(nul + 1)));
    }
    if (type == "IEND") break;
    at += 12 + length;
  }
  return out;
}

// The cache folders by their size, in the order to try for a request.
std::vector<std::string_view> cache_folders_for(unsigned size) {
  // Must stay in ascending order: the result lists the sizes that are large enough, smallest
  // first, then the too-small ones from the largest down. A request for 200 gives large, x-large,
  // xx-large, normal.
  static constexpr std::pair<unsigned, std::string_view> FOLDERS[] = {
      {128, "normal"}, {256, "large"}, {512, "x-large"}, {1024, "xx-large"}};
  std::vector<std::string_view> larger, smaller;
  for (const auto& [px, name] : FOLDERS) (px >= size ? larger : smaller).push_back(name);
  std::reverse(smaller.begin(), smaller.end());
  larger.insert(larger.end(), smaller.begin(), smaller.end());
  return larger;
}

std::optional<fs::path> thumbnail_cache_dir() {
  // A relative XDG_CACHE_HOME is ignored, as an unset or empty one is, and the home folder is
  // used.
  if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c && fs::path(c).is_absolute())
    return fs::path(c) / "thumbnails";
  if (auto home = home_dir()) return *home / ".cache/thumbnails";
  return std::nullopt;
}

// An Exec line's words: blanks part them, double quotes keep them together
// (with "\"", "\`", "\$" and "\\" escaped inside); the desktop file's own
// string escapes were read already.
std::vector<std::string> exec_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < line.size() && std::string_view("\"`$\\").find(line[i + 1]) != std::string_view::npos) {
        word += line[++i];
      } else {
        word += c;
      }
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '"') {
      // Opening a quote already starts a word, so "" yields an empty argument instead of
      // vanishing.
      quoted = in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// A desktop file's string escapes: "\s", "\n", "\t", "\r", "\\".
std::string unescape_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (v[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      // Covers the escaped backslash, and for an unknown escape drops the backslash but keeps the
      // character.
      default: out += v[i];
    }
  }
  return out;
}

// A program as TryExec names it: an absolute path, or a name on PATH.
bool runnable(const std::string& program) {
  // The name must not be empty, since front() is read unchecked; find_thumbnailer skips an empty
  // TryExec before calling.
  if (program.front() == '/') return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  for (const auto& dir : util::split(path ? path : "/usr/bin:/bin", ':'))
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  return false;
}

struct Thumbnailer {
  std::string exec;
  fs::path file;
};

// The first thumbnailer entry that takes the MIME type and whose program is
// there (TryExec).
std::optional<Thumbnailer> find_thumbnailer(const std::string& mime) {
  for (const auto& dir : xdg_data_folders("thumbnailers")) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      if (it->path().extension() == ".thumbnailer") files.push_back(it->path());
    // Directory iteration has no defined order; sorting makes the choice repeatable when several
    // entries take the same type. Earlier data folders still win over later ones.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      auto text = util::read_settings_file(file);
      if (!text) continue;
      auto entry = desktop_file_group(*text, "Thumbnailer Entry");
      auto types = util::split(entry["MimeType"], ';');
      if (std::find(types.begin(), types.end(), mime) == types.end() || entry["Exec"].empty()) continue;
      if (const auto& try_exec = entry["TryExec"]; !try_exec.empty()) {
        if (!runnable(try_exec)) continue;
      }
      return Thumbnailer{unescape_value(entry["Exec"]), file};
    }
  }
  return std::nullopt;
}

}  // namespace

// The set of characters left unescaped matters: the URI is hashed into the cache file name and
// compared with Thumb::URI, so a different escaping would miss existing thumbnails.
std::string thumbnail_uri(const std::string& absolute_path) {
  return "file://" + util::percent_encode(absolute_path, "/!$&'()*+,:=@");
}

std::optional<std::string> cached_thumbnail(const std::string& path, int fd, unsigned size) {
  auto checked = util::checked_path(path);
  auto cache = thumbnail_cache_dir();
  if (!checked || !cache) return std::nullopt;
  std::error_code ec;
  // Links are resolved first, so a file reached through a link is looked up under its real path.
  fs::path absolute = fs::weakly_canonical(fs::absolute(*checked, ec), ec);
  struct stat st {};
  if (ec || ::fstat(fd, &st) != 0) return std::nullopt;
  const std::string uri = thumbnail_uri(absolute.string());
  const std::string name = md5_hex(uri) + ".png";
  for (auto folder : cache_folders_for(size)) {
    auto png = util::read_settings_file(*cache / folder / name);
    if (!png) continue;
    auto texts = png_texts(*png);
    // A missing text reads as an empty string and so fails the comparison. The time is compared in
    // whole seconds, as decimal text.
    if (texts["Thumb::URI"] != uri || texts["Thumb::MTime"] != std::to_string(st.st_mtim.tv_sec)) continue;
    return std::move(*png);
  }
  return std::nullopt;
}

std::expected<std::string, std::string> run_thumbnailer(int fd, const std::string& mime, unsigned size,
                                                        std::chrono::milliseconds limit) {
  auto found = find_thumbnailer(mime);
  if (!found) return std::unexpected(fmt::format("no thumbnailer for {}", mime));
  auto base = private_temp_dir();
  if (!base) return std::unexpected(fmt::format("temp dir: {}", base.error()));
  std::string work = (*base / "zanfo-thumb-XXXXXX").string();
  if (!::mkdtemp(work.data())) return std::unexpected(fmt::format("temp dir: {}", util::os_error_text(errno)));
  // Deletes the work folder on every return below, so the PNG has to be in memory before the
  // function ends.
  struct Removed {
    fs::path dir;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } removed{work};
  // The thumbnailer reads the file that was checked, not whatever the name
  // holds by now.
  const std::string input = "/dev/stdin";
  const std::string output = (fs::path(work) / "thumbnail.png").string();
  std::vector<std::string> argv;
  // The line is split before the field codes are expanded, so a substituted value containing
  // blanks stays one argument. With size 256, the words "-s" and "%s" become "-s" and "256".
  for (const auto& word : exec_words(found->exec)) {
    std::string arg;
    for (std::size_t i = 0; i < word.size(); ++i) {
      // A lone % at the end of a word is kept literally.
      if (word[i] != '%' || i + 1 == word.size()) {
        arg += word[i];
        continue;
      }
      switch (word[++i]) {
        case 's': arg += std::to_string(size); break;
        case 'u': arg += thumbnail_uri(input); break;
        case 'i': arg += input; break;
        case 'o': arg += output; break;
        case '%': arg += '%'; break;
        default: break;  // unknown field codes stand for nothing
      }
    }
    argv.push_back(std::move(arg));
  }
  if (!spawnable(argv)) return std::unexpected(fmt::format("{}: unusable Exec line", found->file.string()));
  auto run = run_child(argv, limit, fd);
  if (!run) return std::unexpected(fmt::format("{}: {}", argv[0], run.error()));
  if (run->timed_out || !run->exited || run->status != 0)
    return std::unexpected(fmt::format("{} failed", fs::path(argv[0]).filename().string()));
  auto png = util::read_regular_file(output);
  if (!png) return std::unexpected(fmt::format("read thumbnail: {}", png.error()));
  return std::move(*png);
}

std::expected<std::string, std::string> fit_png(std::string png, unsigned size) {
  auto dims = util::png_size(png);
  if (!dims) return std::unexpected(fmt::format("decode thumbnail: {}", dims.error()));
  auto [w, h] = *dims;
  // A size of 0 counts as 1, which keeps the scale above zero.
  size = std::max(size, 1u);
  if (w <= size && h <= size) return png;
  // Checked on the header's dimensions before decoding, so a small file declaring a huge image
  // costs no large allocation. The product is taken in 64 bits because two 32-bit sides can
  // overflow 32.
  if (std::uint64_t{w} * h > MAX_PIXELS) return std::unexpected(std::string("image too large for a thumbnail"));
  auto image = util::decode_png(png);
  if (!image) return std::unexpected(fmt::format("decode thumbnail: {}", image.error()));
  // The longer side becomes the requested size and the other follows: 4000 x 3000 at 256 has scale
  // 0.064 and gives 256 x 192. A very thin image, such as 5000 x 1, would round to height 0 and is
  // held at 1.
  double scale = static_cast<double>(size) / std::max(w, h);
  auto fw = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(w * scale + 0.5));
  auto fh = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(h * scale + 0.5));
  auto out = util::encode_png(util::resize_lanczos3(*image, std::min<std::uint32_t>(fw, size), std::min<std::uint32_t>(fh, size)));
  if (!out) return std::unexpected(fmt::format("encode PNG: {}", out.error()));
  return std::move(*out);
}

}  // namespace zanfo::platform
