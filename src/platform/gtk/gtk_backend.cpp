// The loader of the GTK backend. It is part of the core, not of the module:
// the toolkit's libraries are mapped only when this backend is chosen.
#include "platform/gtk/gtk_backend.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <system_error>

#include "platform/application.h"
#include "platform/gtk/gtk_module.h"

namespace zanfo::platform::gtk {

namespace {

std::atomic<const ModuleEntry*> LOADED{nullptr};

// The module beside the executable (symbolic links resolved), loaded once.
std::expected<const ModuleEntry*, std::string> load_module() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("cannot find the GTK backend: /proc/self/exe: {}", ec.message()));
  fs::path file = exe.parent_path() / MODULE_FILE;
  if (!fs::exists(file, ec))
    return std::unexpected(fmt::format("the GTK backend {} is missing (it is built beside the executable)",
                                       file.string()));
  // Global, so the toolkit's libraries sit in the global scope as when the
  // executable linked them; never unloaded, as GObject types cannot be.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = dlerror();
    return std::unexpected(fmt::format("cannot load the GTK backend {}: {}", file.string(), why ? why : "unknown error"));
  }
  auto entry = reinterpret_cast<ModuleEntryFn>(dlsym(handle, MODULE_ENTRY));
  if (!entry)
    return std::unexpected(fmt::format("the GTK backend {} has no entry {}", file.string(), MODULE_ENTRY));
  const ModuleEntry* e = entry();
  if (!e || e->abi != MODULE_ABI)
    return std::unexpected(fmt::format("the GTK backend {} belongs to another build of the program", file.string()));
  LOADED = e;
  return e;
}

}  // namespace

std::expected<std::unique_ptr<Application>, std::string> make_gtk_application() {
  static const auto module = load_module();
  if (!module) return std::unexpected(module.error());
  return (*module)->make_application();
}

std::string ipc_secret(const Window& w) {
  if (const ModuleEntry* e = LOADED.load()) return e->ipc_secret(w);
  return {};
}

void simulate_uri_drop(Window& w, const std::string& uri_list) {
  if (const ModuleEntry* e = LOADED.load()) e->simulate_uri_drop(w, uri_list);
}

void eval_in_ipc_world(Window& w, const std::string& script) {
  if (const ModuleEntry* e = LOADED.load()) e->eval_in_ipc_world(w, script);
}

}  // namespace zanfo::platform::gtk
