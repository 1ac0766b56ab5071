#pragma once
// The tool registry: one row per MCP tool, in catalogue order. A row holds
// everything the program knows of a tool: name, title, hints, flags, the
// builder of its catalogue entry and its handler.
//
// A tool's handler is written in the family file (mcp/tools/<family>.cpp)
// beside the tool's entry, declared in families.h (`ToolHandlerFn name;`)
// and put in the tool's row in registry.cpp. A new tool is its entry and
// handler there and one row, at its catalogue place.

#include <span>
#include <string_view>

#include "mcp/tools/catalogue.h"
#include "mcp/tools/families.h"

namespace zanfo::mcp::tools {

// Flags of a row, or-ed together.
enum ToolFlag : unsigned {
  NO_FLAGS = 0,
  // Works on a PDF it may change: gets "show" and "based_on", and the change
  // note; "output_path" is no longer required.
  CHANGES = 1u << 0,
  // Among the changing tools, those that mark entities: the marks note
  // instead of the change note.
  MARKS = 1u << 1,
  // Returns the document's content: the privacy note.
  READS_CONTENT = 1u << 2,
};

struct ToolRow {
  std::string_view name;
  std::string_view title;
  Hints hints;
  unsigned flags;
  EntryBuilder entry;
  ToolHandler handler;

  bool has(ToolFlag flag) const { return (flags & flag) != 0; }
};

// The forty rows in catalogue order.
std::span<const ToolRow> tool_rows();
// The row of that name (exact bytes), or null.
const ToolRow* find_tool_row(std::string_view name);

}  // namespace zanfo::mcp::tools
