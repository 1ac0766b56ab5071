#pragma once
// Thumbnails (the first page by pdftoppm for a PDF, the desktop's thumbnail
// of any other file), file icons (the platform's icon of the file's type)
// and the preview window.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "commands/table.h"
#include "util/fd.h"
#include "util/json.h"

namespace zanfo::commands {

struct ThumbnailReply {
  std::string mime = "image/png";
  std::string base64;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
OrderedJson thumbnail_json(const ThumbnailReply& reply);
// {"supported":false,"enabled":false,"log_path":null}
OrderedJson thumbnail_logging_json();

// How long pdftoppm or a thumbnailer may take before it is killed.
std::chrono::milliseconds thumbnail_time_limit();
void set_thumbnail_time_limit(std::chrono::milliseconds limit);

// The first page, its longest side the larger of width and height (32..2048).
std::expected<ThumbnailReply, std::string> pdf_thumbnail(const std::string& path, std::uint32_t width,
                                                         std::uint32_t height);
// The same of a file already open (the renderer reads that descriptor);
// `path` names it in the texts.
std::expected<ThumbnailReply, std::string> pdf_thumbnail(const std::string& path, const util::Fd& file,
                                                         std::uint32_t width, std::uint32_t height);
// The picture of any file open in `file`: pdf_thumbnail for a PDF (by its
// name), else the platform's thumbnail (the thumbnail cache, the desktop's
// thumbnailers), within the same box.
std::expected<ThumbnailReply, std::string> file_thumbnail(const platform::Application& app, const std::string& path,
                                                          const util::Fd& file, std::uint32_t width,
                                                          std::uint32_t height);
// The icon of the file's type at size x size (16..512).
std::expected<ThumbnailReply, std::string> file_icon_png(const platform::Application& app, const std::string& path,
                                                         std::uint32_t size);

void get_file_thumbnail(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void get_file_icon(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void preview_file(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void get_thumbnail_logging(platform::Application&, const platform::CommandRequest&, const platform::Responder&);
void set_thumbnail_logging(platform::Application&, const platform::CommandRequest&, const platform::Responder&);

}  // namespace zanfo::commands
