#pragma once
// A headless desktop application that serves its own page commands, for the
// command tests.
#include <string>

#include "platform/headless/headless.h"

namespace zanfo::test {

// The desktop states, an access check that admits every call, and the
// desktop command table as the command handler.
void serve_desktop_commands(platform::HeadlessApplication& app);

// The text a page sees of an answer: the value as JSON, or "error: " and the
// text, "rejected: " and a rejected value, "bytes: " and raw bytes.
std::string shown(const platform::CommandResult& r);

}  // namespace zanfo::test
