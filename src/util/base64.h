#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zanfo::util {
// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// Strict decoding: nullopt on any character outside the alphabet or bad padding.
std::optional<std::string> base64_decode(std::string_view text);
// The same, with the reason of a refusal: "Invalid symbol {byte}, offset {i}.",
// "Invalid input length: {n}", "Invalid last symbol {byte}, offset {i}." or
// "Invalid padding". Non-zero bits after the last byte are refused.
std::expected<std::string, std::string> base64_decode_checked(std::string_view text);
}  // namespace zanfo::util
