#pragma once
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zanfo::context {

// Command keys, as the access table and the access check see them:
//   - an own command (served by the desktop or the MCP command handler) is its
//     bare name: "save_file_path";
//   - a command of a framework module or plugin is "plugin:" + the module or
//     plugin name + "|" + the command name: "plugin:window|close",
//     "plugin:dialog|open", "plugin:fs|read_file", "plugin:shell|open".
// Module names: app, event, image, menu, path, resources, tray, webview,
// window; plugin names: dialog, fs (file access), shell. Keys are compared
// byte for byte.
std::string command_key(std::string_view plugin, std::string_view command);

// A permission grants its commands (names within its manifest).
struct Permission {
  std::string identifier;
  std::vector<std::string> commands;
};

// A permission manifest: the application's own, or a framework module's or
// plugin's. Sets name permissions of the same manifest by identifier, or of
// another manifest as "manifest:identifier".
struct PermissionManifest {
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, std::vector<std::string>, std::less<>> sets;
};

// Key of the application's own manifest among the manifests.
inline constexpr std::string_view APP_ACL_KEY = "__app-acl__";
// Key of the manifest whose set "default" is the framework's default set (the
// default permissions of its nine modules).
inline constexpr std::string_view FRAMEWORK_KEY = "framework";

// Every manifest by key: APP_ACL_KEY, FRAMEWORK_KEY, the nine modules and the
// three plugins. Byte order of the keys.
using PermissionManifests = std::map<std::string, PermissionManifest, std::less<>>;

// The application's 61 permissions, keyed in byte order of the identifiers.
PermissionManifest app_permission_manifest();

// The framework's and the plugins' permissions that the capabilities use:
// "framework:default", "<module>:default" for the nine modules,
// "window:allow-close", "dialog:default", "fs:default", "shell:allow-open".
PermissionManifests framework_and_plugin_manifests();

// The command keys a permission reference grants, in order, without repeats.
// A bare identifier ("allow-save-file-path") names an own permission; one
// with a manifest prefix ("window:allow-close", "framework:default") a
// framework or plugin permission or set. An unknown reference is an error.
std::expected<std::vector<std::string>, std::string> resolve_permission(const PermissionManifests& manifests,
                                                                        std::string_view reference);

// Every own command named by the application's permissions (the desktop
// handler's 79 and the MCP handler's 5), in byte order.
const std::vector<std::string>& own_command_names();

}  // namespace zanfo::context
