#pragma once
#include <filesystem>

namespace zanfo {

// The per-process temporary folder: the temporary directory joined with
// "zanfo-desktop-{pid}". Not created here.
std::filesystem::path preview_temp_dir();

// on_run_event is declared in lib/setup.h.

}  // namespace zanfo
