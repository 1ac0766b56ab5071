#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace zanfo::platform {

struct LogicalSize {
  double width = 0, height = 0;
};
struct LogicalPosition {
  double x = 0, y = 0;
};
struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  // The area left for windows (without panels and docks).
  PhysicalPosition work_position;
  PhysicalSize work_size;
  double scale = 1.0;
};

// Raw RGBA pixels.
struct Icon {
  std::string rgba;
  std::uint32_t width = 0, height = 0;
};

// Names of the page-side objects the layer injects.
// __ZANFO_IPC__ is in every page: invoke(cmd, args?, options?) -> Promise.
//   args: a JSON-able object, or a Uint8Array/ArrayBuffer sent as a raw body
//   with options.headers (string values). The promise resolves with the JSON
//   answer or a Uint8Array for byte answers, and rejects with the bare error
//   text (or the error record).
// __ZANFO_APP__ only on app-scheme pages: core.invoke, dialog.open/save/message,
//   shell.open, window.getCurrentWindow().close().
inline constexpr const char* PAGE_IPC_OBJECT = "__ZANFO_IPC__";
inline constexpr const char* PAGE_API_OBJECT = "__ZANFO_APP__";

}  // namespace zanfo::platform
