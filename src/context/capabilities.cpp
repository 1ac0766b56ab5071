/*
 * Turns a fixed table of window names and permission references into the capabilities that
 * AccessTable::build consumes. make_capabilities first parses the two origin patterns, then walks
 * the rows in order, parsing each window glob; the first failure ends the call with its message
 * and no partial list comes back. Permission references are copied unchecked and are resolved
 * later against the manifests.
 */
#include "context/capabilities.h"

#include <fmt/format.h>

namespace zanfo::context {

namespace {

// One row per capability, in plain literals that make_capabilities parses or copies.
// app_pages_only comes last with a default, so rows that serve ordinary local pages can leave it
// out.
struct CapabilityRow {
  const char* identifier;
  std::vector<const char*> windows;
  bool remote;
  std::vector<const char*> permissions;
  bool app_pages_only = false;
};

// Built on the first call and shared afterwards. Row order is output order, and so the order of
// entries under a key that several capabilities grant. A permission named here must exist in the
// manifests, or building the access table fails.
const std::vector<CapabilityRow>& rows() {
  static const std::vector<CapabilityRow> r = {
      {"default",
       {"about", "editor-*", "mcp-console", "pdf-preview", "pdf-received", "preferences", "support"},
       false,
       {"allow-about-open", "allow-clear-recents", "allow-get-default-pdf-status", "allow-layout-settings",
        "allow-mcp-console", "allow-mcp-settings", "allow-open-external", "allow-open-received-pdf",
        "allow-received-settings", "allow-request-default-pdf", "allow-retry-editor",
        "allow-set-about-auto-open", "allow-set-editor-language", "allow-set-open-zoom",
        "allow-set-received-pdf-notify", "allow-support-account", "allow-support-manifest", "allow-support-send",
        "allow-tutorials-settings", "allow-update-settings", "framework:default", "window:allow-close",
        "dialog:default", "fs:default", "shell:allow-open"}},
      // What changes what an assistant may reach or reads what it did, and
      // the reset of all data: the program's own pages only, never a page of
      // an editor origin.
      {"app-pages",
       {"about", "editor-*", "mcp-console", "pdf-preview", "pdf-received", "preferences", "support"},
       false,
       {"allow-assistant-access", "allow-assistant-trace", "allow-request-reset"},
       true},
      {"remote-editor",
       {"editor-*"},
       true,
       {"allow-add-recent-document",
        "allow-app-update-offer",
        "allow-close-window",
        "allow-connectivity-state",
        "allow-debug-log",
        "allow-editor-language",
        "allow-get-file-icon",
        "allow-get-file-thumbnail",
        "allow-get-thumbnail-logging",
        "allow-install-app-update",
        "allow-is-desktop-shell",
        "allow-load-open-file",
        "allow-mcp-live",
        "allow-open-download",
        "allow-open-external",
        "allow-open-file-path",
        "allow-open-pdf-dialog",
        "allow-panel-preferences",
        "allow-preview-file",
        "allow-report-build",
        "allow-report-editor-version",
        "allow-report-offline-copy",
        "allow-report-panels",
        "allow-report-to-shell",
        "allow-report-zoom",
        "allow-reveal-download",
        "allow-run-menu-command",
        "allow-save-file-as",
        "allow-save-file-path",
        "allow-set-close-guard",
        "allow-set-handled-commands",
        "allow-set-menu-state",
        "allow-set-signed-in",
        "allow-set-text-focus",
        "allow-set-thumbnail-logging",
        "allow-set-window-title",
        "allow-take-pending-open-path",
        "allow-tutorials-offer",
        "allow-update-menu",
        "allow-zoom-on-open",
        "framework:default",
        "dialog:default"}},
      {"mcp-editor", {"mcp-editor"}, true, {"allow-mcp-bridge"}},
      {"tutorials", {"tutorials"}, true, {"allow-close-window"}},
  };
  return r;
}

}  // namespace

// The slash is added here, so the origin is expected without one at its end.
std::string origin_pattern(std::string_view origin) { return fmt::format("{}/*", origin); }

std::expected<std::vector<Capability>, std::string> make_capabilities(std::string_view production_origin,
                                                                      std::string_view development_origin) {
  // Both patterns are parsed before any row, so a bad origin fails the call even though some rows
  // have no remote pages.
  std::vector<UrlPattern> remote;
  for (auto origin : {production_origin, development_origin}) {
    auto p = UrlPattern::parse(origin_pattern(origin));
    if (!p) return std::unexpected(p.error());
    remote.push_back(std::move(*p));
  }
  std::vector<Capability> out;
  for (const auto& row : rows()) {
    Capability c;
    c.identifier = row.identifier;
    for (const char* w : row.windows) {
      auto g = WindowGlob::parse(w);
      if (!g) return std::unexpected(fmt::format("capability {}: {}", row.identifier, g.error()));
      c.windows.push_back(std::move(*g));
    }
    // Every capability serves local pages; three of them remote ones too.
    c.local = true;
    // Narrows the local flag above: is_app_page is then required of a local page, which shuts out
    // the production editor's origin.
    c.app_pages_only = row.app_pages_only;
    // Each remote row gets its own copy of both patterns, so a key it grants receives three
    // entries from it: one local, one per origin. Other rows keep an empty list, which admits no
    // remote page.
    if (row.remote) c.remote_urls = remote;
    c.permissions.assign(row.permissions.begin(), row.permissions.end());
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace zanfo::context
