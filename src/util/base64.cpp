/*
 * Turns bytes into Base64 text three at a time and back, through an alphabet and a reverse table
 * worked out from it at compile time. Decoding checks symbols, then length, then padding, then
 * builds the bytes and looks at the leftover bits, so the first failed test decides the error
 * text. The plain decoder calls the checked one and drops the reason.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>
#include <fmt/format.h>

namespace zanfo::util {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  // Byte values outside the alphabet, "=" among them, keep -1.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();
}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Each started group of three bytes gives four symbols: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = p[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::expected<std::string, std::string> base64_decode_checked(std::string_view text) {
  // Symbols first: anything outside the alphabet, or "=" before the final padding.
  std::size_t end = text.size();
  std::size_t pads = 0;
  while (end > 0 && text[end - 1] == '=' && pads < 2) --end, ++pads;
  for (std::size_t i = 0; i < end; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (kTable[c] < 0) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  // One symbol beyond whole groups of four carries 6 bits, too few for a byte.
  if (end % 4 == 1) return std::unexpected(fmt::format("Invalid input length: {}", end));
  // Canonical padding: exactly what makes the length a multiple of four.
  std::size_t want = (4 - end % 4) % 4;
  if (pads != want) return std::unexpected(std::string("Invalid padding"));
  std::string out;
  out.reserve(end / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    // Old bits fall off the top of the accumulator, which does no harm: at most 12 are still
    // wanted.
    acc = (acc << 6) | static_cast<std::uint32_t>(kTable[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits after the last whole byte must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "QQ==" gives "A" with four zero bits left over; "QR==" leaves 0001 and is refused here,
    // naming byte 82 at offset 1.
    auto c = static_cast<unsigned char>(text[end - 1]);
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", c, end - 1));
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  auto r = base64_decode_checked(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace zanfo::util
