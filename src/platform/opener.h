#pragma once
#include <expected>
#include <functional>
#include <string>

namespace zanfo::platform {

// The failure to start the system's opener: the system's error text.
struct OpenError {
  std::string text;
};

// Hands a URL or a path to the system's opener (xdg-open, found on PATH) as
// its one argument, without a shell and without waiting. The child inherits
// standard input, output and error and is reaped when it ends. Any thread.
std::expected<void, OpenError> open_with_system(const std::string& target);

// Tests route the calls to a recorder instead of starting xdg-open. An empty
// function restores the real opener. Answers the previous hook.
using OpenerHook = std::function<std::expected<void, OpenError>(const std::string& target)>;
OpenerHook set_opener_hook(OpenerHook hook);

}  // namespace zanfo::platform
