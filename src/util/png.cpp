/*
 * Converts between PNG bytes and RGBA pixels through libpng's simplified API, and scales such
 * pixels with a Lanczos filter. Each libpng call sequence starts from a zeroed png_image, and
 * failures come back as the library's message. Scaling runs in two passes over doubles, first
 * across the rows and then down the columns, with colour multiplied by alpha in between so that
 * transparent pixels do not tint their neighbours.
 */
#include "util/png.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace zanfo::util {

std::expected<RgbaImage, std::string> decode_png(std::string_view bytes) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return std::unexpected(std::string(img.message));
  // Set after the header is read, because that call fills in the file's own format. PNG_IMAGE_SIZE
  // below depends on it: 4 bytes a pixel.
  img.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = img.width;
  out.height = img.height;
  out.pixels.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string error = img.message;
    png_image_free(&img);
    return std::unexpected(error);
  }
  return out;
}

std::expected<std::string, std::string> encode_png(const RgbaImage& image) {
  // libpng takes the pixel buffer without a length, so a short one would be read past its end. A 2
  // x 2 image needs exactly 16 bytes.
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != std::size_t(image.width) * image.height * 4)
    return std::unexpected(std::string("empty or damaged image"));
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = image.width;
  img.height = image.height;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no output buffer this call only works out the size; the second one writes the bytes and
  // sets `size` to the count written.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, image.pixels.data(), 0, nullptr))
    return std::unexpected(std::string(img.message));
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, image.pixels.data(), 0, nullptr))
    return std::unexpected(std::string(img.message));
  out.resize(size);
  return out;
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> png_size(std::string_view bytes) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return std::unexpected(std::string(img.message));
  std::pair<std::uint32_t, std::uint32_t> size{img.width, img.height};
  // A read that was begun but not finished still holds libpng's memory.
  png_image_free(&img);
  return size;
}

namespace {

double lanczos3(double x) {
  x = std::fabs(x);
  // The formula is 0/0 at the centre, where its limit is 1. Further out it dips below zero, about
  // -0.135 at 1.5, so results can leave the range of the samples.
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  double px = M_PI * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// One pass along an axis: `count` lines of `src_len` samples (stride between
// samples `step`, between lines `line`) into `dst_len` samples.
void resample(const std::vector<double>& src, std::vector<double>& dst, std::size_t src_len, std::size_t dst_len,
              std::size_t lines, bool horizontal, std::size_t other) {
  // Above 1 when shrinking, and the filter is then widened by as much so that no source sample is
  // skipped. From 100 to 50 samples the scale is 2 and the reach 6: output 0 is centred at 1.0 and
  // reads samples 0 to 7.
  double scale = double(src_len) / double(dst_len);
  double support = 3.0 * std::max(scale, 1.0);
  double filter_scale = std::max(scale, 1.0);
  for (std::size_t d = 0; d < dst_len; ++d) {
    double center = (d + 0.5) * scale;
    long lo = std::max<long>(0, long(std::floor(center - support)));
    long hi = std::min<long>(long(src_len) - 1, long(std::ceil(center + support)));
    std::vector<double> w;
    double total = 0;
    for (long s = lo; s <= hi; ++s) {
      double v = lanczos3((s + 0.5 - center) / filter_scale);
      w.push_back(v);
      total += v;
    }
    // Dividing by the sum of the weights keeps an even colour even, also at the borders where the
    // window is cut.
    if (total == 0) total = 1;
    for (std::size_t l = 0; l < lines; ++l) {
      for (int c = 0; c < 4; ++c) {
        double acc = 0;
        for (long s = lo; s <= hi; ++s) {
          // Across, `l` is a row of src_len pixels. Down, `l` is a column and `other` the row
          // width, which the horizontal pass leaves unused.
          std::size_t idx = horizontal ? (l * src_len + s) * 4 + c : (std::size_t(s) * other + l) * 4 + c;
          acc += src[idx] * w[s - lo];
        }
        std::size_t out = horizontal ? (l * dst_len + d) * 4 + c : (d * other + l) * 4 + c;
        dst[out] = acc / total;
      }
    }
  }
}

}  // namespace

RgbaImage resize_lanczos3(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  RgbaImage out{width, height, std::string(std::size_t(width) * height * 4, '\0')};
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) return out;
  std::size_t w0 = image.width, h0 = image.height;
  std::vector<double> src(w0 * h0 * 4);
  for (std::size_t i = 0; i < w0 * h0; ++i) {
    double a = static_cast<unsigned char>(image.pixels[i * 4 + 3]) / 255.0;
    // Colour 200 at alpha 51 is weighed as 200 * 0.2 = 40.
    for (int c = 0; c < 3; ++c) src[i * 4 + c] = static_cast<unsigned char>(image.pixels[i * 4 + c]) * a;
    src[i * 4 + 3] = a * 255.0;
  }
  // The intermediate image has the new width but still the old height.
  std::vector<double> mid(std::size_t(width) * h0 * 4);
  resample(src, mid, w0, width, h0, true, 0);
  std::vector<double> dst(std::size_t(width) * height * 4);
  resample(mid, dst, h0, height, width, false, width);
  for (std::size_t i = 0; i < std::size_t(width) * height; ++i) {
    // Clamped before the division below, which undoes the alpha: 40 / (51 / 255) = 200. With alpha
    // 0 there is no colour to recover and black is stored.
    double a = std::clamp(dst[i * 4 + 3], 0.0, 255.0);
    for (int c = 0; c < 3; ++c) {
      double v = a > 0 ? dst[i * 4 + c] / (a / 255.0) : 0.0;
      out.pixels[i * 4 + c] = static_cast<char>(static_cast<unsigned char>(std::lround(std::clamp(v, 0.0, 255.0))));
    }
    out.pixels[i * 4 + 3] = static_cast<char>(static_cast<unsigned char>(std::lround(a)));
  }
  return out;
}

}  // namespace zanfo::util
