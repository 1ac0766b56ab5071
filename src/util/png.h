#pragma once
// PNG reading and writing (libpng) and a Lanczos resize, for thumbnails and
// icons.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zanfo::util {

// Eight-bit RGBA pixels, row after row.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string pixels;
};

std::expected<RgbaImage, std::string> decode_png(std::string_view bytes);
std::expected<std::string, std::string> encode_png(const RgbaImage& image);
// Width and height from the header, without decoding the pixels.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> png_size(std::string_view bytes);
// Scaled to exactly width x height with a Lanczos filter of window 3
// (separable, on premultiplied alpha).
RgbaImage resize_lanczos3(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace zanfo::util
