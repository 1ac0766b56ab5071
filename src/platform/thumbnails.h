#pragma once
// Thumbnails of any file the desktop knows, the freedesktop way: the per-user
// thumbnail cache file managers fill, and the thumbnailers installed on the
// system (".thumbnailer" entries: a program that writes a PNG for a file).
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace zanfo::platform {

// The file's URI as the cache names it (file:// and the percent-encoded
// absolute path).
std::string thumbnail_uri(const std::string& absolute_path);

// The cached thumbnail of the file `path` names and `fd` holds open, PNG
// bytes, when one is there and still belongs to the file (its Thumb::URI,
// and Thumb::MTime the open file's). The cache folder whose size is the
// smallest at least `size` is tried first, then the others.
std::optional<std::string> cached_thumbnail(const std::string& path, int fd, unsigned size);

// Runs the first installed thumbnailer for the MIME type on the open file,
// its standard input (the file it is named is /dev/stdin), into a private
// folder, without a shell, at most `limit`; its PNG bytes, or why there are
// none.
std::expected<std::string, std::string> run_thumbnailer(int fd, const std::string& mime, unsigned size,
                                                        std::chrono::milliseconds limit);

// PNG bytes scaled down to fit in size x size (proportions kept); a picture
// that fits already is kept as it is. Pictures of more than 64 megapixels
// are refused before they are decoded.
std::expected<std::string, std::string> fit_png(std::string png, unsigned size);

}  // namespace zanfo::platform
