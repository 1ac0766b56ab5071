#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/access.h"
#include "context/capabilities.h"
#include "context/config.h"
#include "context/permissions.h"
#include "context/url.h"

namespace zanfo::context {

// The application context: configuration, package information, permission
// manifests, capabilities, the command access table with the file-access
// scope, and the default window icon. Built once by generate_context, then
// only read, from any thread.
struct Context {
 public:
  const Config& config() const { return config_; }
  const PackageInfo& package() const { return package_; }
  // The application's manifest under APP_ACL_KEY beside the framework's and
  // the plugins' (see permissions.h).
  const PermissionManifests& manifests() const { return manifests_; }
  const std::vector<Capability>& capabilities() const { return capabilities_; }
  const AccessTable& access_table() const { return access_table_; }
  const FsScope& fs_scope() const { return access_table_.fs_scope(); }
  const WindowIcon& default_window_icon() const { return icon_; }

  // A page is local on the app scheme "zanfo" and on the frontend address's
  // origin (the production editor); every other page is remote.
  bool is_local(const UrlView& page) const;

  // The access check of a page-to-native call: nullopt admits it, otherwise
  // the refusal text "Command {key} not allowed by ACL". Keys are described
  // in permissions.h; the label and URL are those of the calling window and
  // its top-frame page. An unknown key, an empty label or a URL that does not
  // parse is refused.
  std::optional<std::string> check(std::string_view command_key, std::string_view window_label,
                                   std::string_view page_url) const;

  // Whether any capability admits some command from that window on that
  // page; a URL that does not parse is admitted nowhere.
  bool grants_any(std::string_view window_label, std::string_view page_url) const;

  // Same as check, answering only whether the call is admitted.
  bool admits(std::string_view command_key, std::string_view window_label, std::string_view page_url) const;

 private:
  friend std::expected<Context, std::string> generate_context();
  Context() = default;

  Config config_;
  PackageInfo package_;
  PermissionManifests manifests_;
  std::vector<Capability> capabilities_;
  AccessTable access_table_;
  WindowIcon icon_;
};

// Builds the context. The editor origins are read now (the development one
// may come from ZANFO_EDITOR_DEV_ORIGIN); a frontend address, version, window
// glob or remote pattern that does not parse is an error.
std::expected<Context, std::string> generate_context();

// "Command {key} not allowed by ACL"
std::string not_allowed_text(std::string_view key);
// "Command {key} not found": for an admitted key that no handler serves.
std::string not_found_text(std::string_view key);

}  // namespace zanfo::context
