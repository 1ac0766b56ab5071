#pragma once
// The file-access plugin ("plugin:fs|..."): its commands answer only for
// paths its scope allows. The program's scope allows none, so every call is
// refused, naming the path, before anything touches the disk.

#include <string>
#include <string_view>

#include "context/access.h"
#include "platform/commands.h"

namespace zanfo::commands {

// "forbidden path: {path} is outside the allowed scope".
std::string forbidden_path_text(std::string_view path);

// Serves the plugin's commands under the scope (kept by reference: the
// context outlives the application).
platform::CommandHandler file_access_plugin(const context::FsScope& scope);

}  // namespace zanfo::commands
