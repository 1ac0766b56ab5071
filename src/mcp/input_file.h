#pragma once
// An input file of a tool call: resolved and opened once, when the call
// registers it; the page reads it through that descriptor.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "util/fd.h"

namespace zanfo::mcp {

// The largest input the editor is handed: the desktop program's open limit.
inline constexpr std::uint64_t MAX_INPUT_BYTES = 83886080;
// All the inputs of one call together.
inline constexpr std::uint64_t MAX_CALL_INPUT_BYTES = 4 * MAX_INPUT_BYTES;

struct InputFile {
  std::filesystem::path path;        // canonical, for texts and comparisons
  std::shared_ptr<util::Fd> file;    // the regular file, open for reading
  std::shared_ptr<util::Fd> folder;  // the folder it was found in (O_PATH); may be null
  std::uint64_t size = 0;            // when it was checked
};

// "The input files of this call are {} bytes together, ..." for a total
// over MAX_CALL_INPUT_BYTES.
std::string inputs_too_large_text(std::uint64_t total);

// "\"{}\" is larger than 80 MiB (83,886,080 bytes), ..." for the shown path.
std::string input_too_large_text(std::string_view shown);

// The whole file, read through its descriptor into one buffer of its size;
// refused before any byte is read when it is larger than MAX_INPUT_BYTES.
std::expected<std::string, std::string> read_input_file(const InputFile& input);

}  // namespace zanfo::mcp
