/*
 * Holds the permission tables and turns a permission reference into command keys. The
 * application's own rows become one manifest, and the framework modules and plugins get one each.
 * resolve_permission finds the manifest a reference names, takes a permission's commands or
 * descends into a set's members, and collects each key once in the order met. The keys then index
 * the access table, so callers of the access check must spell them as command_key does.
 */
#include "context/permissions.h"

#include <algorithm>
#include <fmt/format.h>
#include <set>

namespace zanfo::context {

namespace {

struct PermissionRow {
  const char* identifier;
  std::vector<const char*> commands;
};

// The application's permissions, in byte order of the identifiers.
// allow-is-desktop-shell grants the page's shell query, is_veverid_shell: no
// command is_desktop_shell exists.
const std::vector<PermissionRow>& app_rows() {
  // A command listed under no row gets no key, so the access check refuses it. A row alone admits
  // nothing either: a capability must name its identifier, and one that names a bare identifier
  // absent here makes generate_context fail. Commands sharing a row are granted together, such as
  // the five of allow-mcp-bridge.
  static const std::vector<PermissionRow> rows = {
      {"allow-about-open", {"about_open"}},
      {"allow-add-recent-document", {"add_recent_document"}},
      {"allow-app-update-offer", {"app_update_offer"}},
      {"allow-assistant-access",
       {"mcp_set_enabled", "mcp_add_folder", "mcp_remove_folder", "mcp_connect_client", "mcp_disconnect_client"}},
      {"allow-assistant-trace", {"mcp_console_read", "mcp_console_clear"}},
      {"allow-clear-recents", {"clear_recent_documents"}},
      {"allow-close-window", {"close_window"}},
      {"allow-connectivity-state", {"connectivity_state"}},
      {"allow-debug-log", {"debug_log"}},
      {"allow-editor-language", {"editor_language"}},
      {"allow-get-default-pdf-status", {"get_default_pdf_status"}},
      {"allow-get-file-icon", {"get_file_icon"}},
      {"allow-get-file-thumbnail", {"get_file_thumbnail"}},
      {"allow-get-thumbnail-logging", {"get_thumbnail_logging"}},
      {"allow-install-app-update", {"install_app_update"}},
      {"allow-is-desktop-shell", {"is_veverid_shell"}},
      {"allow-layout-settings", {"set_remember_layout", "reset_layout"}},
      {"allow-load-open-file", {"load_open_file"}},
      {"allow-mcp-bridge", {"mcp_ready", "mcp_read_input", "mcp_write_output", "mcp_progress", "mcp_reply"}},
      {"allow-mcp-console", {"mcp_console_status", "mcp_open_preferences"}},
      {"allow-mcp-live",
       {"mcp_live_ready", "mcp_live_read_input", "mcp_live_write_output", "mcp_live_progress", "mcp_live_reply"}},
      {"allow-mcp-settings", {"mcp_config_snippet", "mcp_open_console"}},
      {"allow-open-download", {"open_download"}},
      {"allow-open-external", {"open_external"}},
      {"allow-open-file-path", {"open_file_path"}},
      {"allow-open-pdf-dialog", {"open_pdf_dialog"}},
      {"allow-open-received-pdf", {"open_received_pdf"}},
      {"allow-panel-preferences", {"panel_preferences"}},
      {"allow-preview-file", {"preview_file"}},
      {"allow-received-settings", {"set_received_background", "received_add_folder", "received_remove_folder"}},
      {"allow-report-build", {"report_build"}},
      {"allow-report-editor-version", {"report_editor_version"}},
      {"allow-report-offline-copy", {"report_offline_copy"}},
      {"allow-report-panels", {"report_panels"}},
      {"allow-report-to-shell", {"report_to_shell"}},
      {"allow-report-zoom", {"report_zoom"}},
      {"allow-request-default-pdf", {"request_default_pdf"}},
      {"allow-request-reset", {"request_reset"}},
      {"allow-retry-editor", {"retry_editor"}},
      {"allow-reveal-download", {"reveal_download"}},
      {"allow-run-menu-command", {"run_menu_command"}},
      {"allow-save-file-as", {"save_file_as"}},
      {"allow-save-file-path", {"save_file_path"}},
      {"allow-set-about-auto-open", {"set_about_auto_open"}},
      {"allow-set-close-guard", {"set_close_guard"}},
      {"allow-set-editor-language", {"set_editor_language"}},
      {"allow-set-handled-commands", {"set_handled_commands"}},
      {"allow-set-menu-state", {"set_menu_state"}},
      {"allow-set-open-zoom", {"set_open_zoom"}},
      {"allow-set-received-pdf-notify", {"set_received_pdf_notify"}},
      {"allow-set-signed-in", {"set_signed_in"}},
      {"allow-set-text-focus", {"set_text_focus"}},
      {"allow-set-thumbnail-logging", {"set_thumbnail_logging"}},
      {"allow-set-window-title", {"set_window_title"}},
      {"allow-support-account", {"support_account"}},
      {"allow-support-manifest", {"support_manifest"}},
      {"allow-support-send", {"support_send"}},
      {"allow-take-pending-open-path", {"take_pending_open_path"}},
      {"allow-tutorials-offer", {"tutorials_offer", "tutorials_offer_answer"}},
      {"allow-tutorials-settings", {"open_tutorials_window", "tutorials_notice_reset"}},
      {"allow-update-menu", {"update_menu"}},
      {"allow-update-settings", {"set_check_updates", "check_app_update_now"}},
      {"allow-zoom-on-open", {"zoom_on_open"}},
  };
  return rows;
}

// Emplace keeps the first permission under an identifier, so a second call with the same one would
// be ignored, not merged.
void add(PermissionManifest& m, const char* identifier, std::vector<std::string> commands) {
  m.permissions.emplace(identifier, Permission{identifier, std::move(commands)});
}

// Depth 0 is the reference itself, so members may nest through depth 8 and one at depth 9 is an
// error. The limit also ends the walk when sets contain each other.
constexpr int MAX_SET_DEPTH = 8;

// Appends the keys of one reference to out, recursing through sets with out and seen shared. For
// "framework:default", a set, the member "window:default" is a permission of the window manifest,
// and its command title yields "plugin:window|title". On an error, out may already hold keys from
// earlier members; resolve_permission drops it then.
std::expected<void, std::string> resolve_into(const PermissionManifests& manifests, std::string_view reference,
                                              int depth, std::vector<std::string>& out,
                                              std::set<std::string, std::less<>>& seen) {
  if (depth > MAX_SET_DEPTH) return std::unexpected(fmt::format("permission set nested too deep at {}", reference));
  std::string_view manifest_key = APP_ACL_KEY;
  std::string_view identifier = reference;
  // Without a colon the reference belongs to the application's manifest. The first colon splits
  // it, so a second one would stay in the identifier.
  if (auto colon = reference.find(':'); colon != std::string_view::npos) {
    manifest_key = reference.substr(0, colon);
    identifier = reference.substr(colon + 1);
  }
  auto m = manifests.find(manifest_key);
  if (m == manifests.end()) return std::unexpected(fmt::format("unknown permission {}", reference));
  const bool own = manifest_key == APP_ACL_KEY;
  // Permissions are tried before sets, so an identifier present in both resolves to the permission
  // alone.
  if (auto p = m->second.permissions.find(identifier); p != m->second.permissions.end()) {
    for (const auto& command : p->second.commands) {
      std::string key = own ? command : command_key(manifest_key, command);
      // The insert copies the key and the move comes after it, so seen keeps its own copy.
      if (seen.insert(key).second) out.push_back(std::move(key));
    }
    return {};
  }
  if (auto s = m->second.sets.find(identifier); s != m->second.sets.end()) {
    for (const auto& member : s->second) {
      // A bare member of another manifest's set means that same manifest, so its key is put in
      // front; otherwise the recursive call would look it up among the application's permissions.
      // Members of the application's own sets stay bare because that is where a bare name leads.
      std::string full = member.find(':') != std::string::npos || own
                             ? member
                             : fmt::format("{}:{}", manifest_key, member);
      // The string full must outlive this call, because the callee takes views into it.
      if (auto r = resolve_into(manifests, full, depth + 1, out, seen); !r) return r;
    }
    return {};
  }
  return std::unexpected(fmt::format("unknown permission {}", reference));
}

}  // namespace

std::string command_key(std::string_view plugin, std::string_view command) {
  // An empty plugin name gives the bare command, so "close" and "plugin:window|close" are
  // different keys.
  if (plugin.empty()) return std::string(command);
  return fmt::format("plugin:{}|{}", plugin, command);
}

PermissionManifest app_permission_manifest() {
  PermissionManifest m;
  for (const auto& row : app_rows()) add(m, row.identifier, {row.commands.begin(), row.commands.end()});
  return m;
}

// Each module call creates a manifest with a permission called default, which "name:default"
// refers to. Adding a module this way does not make framework:default include it; the set further
// down names its members one by one.
PermissionManifests framework_and_plugin_manifests() {
  PermissionManifests all;
  auto module = [&](const char* name, std::vector<std::string> defaults) {
    add(all[name], "default", std::move(defaults));
  };
  module("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                 "supports_multiple_windows", "version", "framework_version"});
  module("event", {"emit", "emit_to", "listen", "unlisten"});
  module("image", {"from_bytes", "from_path", "new", "rgba", "size"});
  module("menu", {"append",
                  "create_default",
                  "get",
                  "insert",
                  "is_checked",
                  "is_enabled",
                  "items",
                  "new",
                  "popup",
                  "prepend",
                  "remove",
                  "remove_at",
                  "set_accelerator",
                  "set_as_app_menu",
                  "set_as_help_menu_for_nsapp",
                  "set_as_window_menu",
                  "set_as_windows_menu_for_nsapp",
                  "set_checked",
                  "set_enabled",
                  "set_icon",
                  "set_text",
                  "text"});
  module("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                  "resolve_directory"});
  module("resources", {"close"});
  module("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                  "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                  "set_title", "set_tooltip", "set_visible"});
  module("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
  // The window module's default set holds its queries; closing is a permission of its own.
  module("window", {"activity_name",    "available_monitors",
                    "current_monitor",  "cursor_position",
                    "get_all_windows",  "inner_position",
                    "inner_size",       "internal_toggle_maximize",
                    "is_always_on_top", "is_closable",
                    "is_decorated",     "is_enabled",
                    "is_focused",       "is_fullscreen",
                    "is_maximizable",   "is_maximized",
                    "is_minimizable",   "is_minimized",
                    "is_resizable",     "is_visible",
                    "monitor_from_point", "outer_position",
                    "outer_size",       "primary_monitor",
                    "scale_factor",     "scene_identifier",
                    "theme",            "title"});
  // Joins the default permission already in the window manifest. A capability with just
  // framework:default does not grant "plugin:window|close"; the default capability names
  // "window:allow-close" for that.
  add(all["window"], "allow-close", {"close"});
  // A set, not a permission, so resolving it descends one level into each module. The dialog, fs
  // and shell manifests are left out, and a capability that needs them names them itself: the
  // default one names all three, remote-editor just dialog.
  all[std::string(FRAMEWORK_KEY)].sets.emplace(
      "default", std::vector<std::string>{"app:default", "event:default", "image:default", "menu:default",
                                          "path:default", "resources:default", "tray:default", "webview:default",
                                          "window:default"});

  add(all["dialog"], "default", {"message", "open", "save"});
  // The two scope entries name no command; they are keys of the table all the same.
  add(all["fs"], "default",
      {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
       "read_text_file_lines_next", "scope-app-index", "scope-app-recursive"});
  // There is no default here, so a reference "shell:default" is an error rather than an empty
  // grant.
  add(all["shell"], "allow-open", {"open"});
  return all;
}

std::expected<std::vector<std::string>, std::string> resolve_permission(const PermissionManifests& manifests,
                                                                        std::string_view reference) {
  std::vector<std::string> out;
  // Lives for one call, so two references can still yield the same key; AccessTable::build filters
  // those per capability.
  std::set<std::string, std::less<>> seen;
  if (auto r = resolve_into(manifests, reference, 0, out, seen); !r) return std::unexpected(r.error());
  return out;
}

const std::vector<std::string>& own_command_names() {
  // Filled on the first call and kept for the program's life, so the returned reference stays
  // valid. Framework and plugin commands are not in the list.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& row : app_rows())
      for (const char* c : row.commands) v.emplace_back(c);
    // Rows follow identifiers, not commands, so the names arrive unsorted; std::unique drops equal
    // neighbours alone and depends on this sort.
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  }();
  return names;
}

}  // namespace zanfo::context
