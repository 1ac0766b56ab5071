#pragma once
// What the GTK backend module (libzanfo-gtk.so) hands to its loader in
// gtk_backend.cpp. This header includes no GTK header.
#include <expected>
#include <memory>
#include <string>

namespace zanfo::platform {
class Application;
class Window;
}  // namespace zanfo::platform

namespace zanfo::platform::gtk {

// The module's file, beside the executable, and its one exported function.
inline constexpr const char* MODULE_FILE = "libzanfo-gtk.so";
inline constexpr const char* MODULE_ENTRY = "zanfo_gtk_backend";
// Raised whenever ModuleEntry changes, so a module of another build is refused.
inline constexpr int MODULE_ABI = 2;

struct ModuleEntry {
  int abi;
  std::expected<std::unique_ptr<Application>, std::string> (*make_application)();
  std::string (*ipc_secret)(const Window& w);
  void (*simulate_uri_drop)(Window& w, const std::string& uri_list);
  void (*eval_in_ipc_world)(Window& w, const std::string& script);
};

using ModuleEntryFn = const ModuleEntry* (*)();

}  // namespace zanfo::platform::gtk
