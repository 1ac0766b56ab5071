/*
 * Finds the row named by a request and runs its body. The constructor ends the process on a
 * duplicate name, so a lookup has at most one match and row order does not affect the result.
 */
#include "commands/table.h"

#include <fmt/format.h>

#include <cstdlib>

#include "util/log.h"

namespace zanfo::commands {

CommandTable::CommandTable(std::vector<CommandRow> rows) : rows_(std::move(rows)) {
  // A name twice would leave its second row dead.
  for (std::size_t i = 0; i < rows_.size(); ++i)
    for (std::size_t j = i + 1; j < rows_.size(); ++j)
      if (rows_[i].name == rows_[j].name) {
        util::logf("command {} is in the table twice", rows_[i].name);
        std::abort();
      }
}

// The pointer leads into the table's own rows and must not outlive the table.
const CommandRow* CommandTable::find(std::string_view name) const {
  for (const auto& row : rows_)
    if (row.name == name) return &row;
  return nullptr;
}

bool CommandTable::dispatch(platform::Application& app, const platform::CommandRequest& req,
                            const platform::Responder& responder) const {
  const CommandRow* row = find(req.name);
  // Nothing has been sent to the responder here, so the caller still owes the answer. True only
  // says that the body was run; it may answer later.
  if (!row) return false;
  row->serve(app, req, responder);
  return true;
}

std::vector<std::string_view> CommandTable::names() const {
  std::vector<std::string_view> out;
  out.reserve(rows_.size());
  for (const auto& row : rows_) out.push_back(row.name);
  return out;
}

std::string state_not_managed_text(std::string_view field, std::string_view command) {
  return fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field, command);
}

}  // namespace zanfo::commands
