/*
 * Maps the command names a page calls to the functions that carry them out, and runs the one a
 * request names. invoke_handler() takes a request, gets the one table from desktop_command_table()
 * and hands application, request and responder to its dispatch(). The chosen function answers
 * through that responder; the bool that comes back tells only whether the name is served. The
 * table is built on first use and only read afterwards, and no other state is kept here. The work
 * itself sits in the subsystems whose headers are included below.
 */
#include "commands/invoke_handler.h"

#include "about/links.h"
#include "about/tutorials.h"
#include "commands/assistant.h"
#include "commands/default_pdf.h"
#include "commands/documents.h"
#include "commands/menu_state.h"
#include "commands/received.h"
#include "commands/received_watcher.h"
#include "commands/recents.h"
#include "commands/reports.h"
#include "commands/shell_prefs.h"
#include "commands/thumbnails.h"
#include "commands/view_prefs.h"
#include "mcp/live/commands.h"
#include "support/manifest.h"
#include "support/page_query.h"
#include "support/send.h"
#include "updates/check.h"
#include "updates/install.h"
#include "menu/aux_windows.h"
#include "menu/menu_commands.h"
#include "menu/menu_dialogs.h"

namespace zanfo::commands {

// Returns the same table by reference on each call. The first call builds it, and C++ makes other
// threads that arrive meanwhile wait for that, so callers need no lock to get it. The table is
// const, so a command is added as a row here and not at run time.
const CommandTable& desktop_command_table() {
  // A row pairs the name as the page spells it with a function taking application, request and
  // responder. Both are spelled alike here, but the compiler does not compare them: a typo in the
  // string still builds and leaves the intended name unserved. The mcp_ prefix does not tell the
  // namespace: mcp_set_enabled is named without one, mcp_live_ready comes from mcp::live and
  // mcp_open_console from menu.
  static const CommandTable table({
      // Document files.
      {"open_file_path", open_file_path},
      {"take_pending_open_path", take_pending_open_path},
      {"load_open_file", load_open_file},
      {"save_file_path", save_file_path},
      {"save_file_as", save_file_as},
      {"open_download", open_download},
      {"reveal_download", reveal_download},
      {"open_external", open_external},
      // Recent documents.
      {"add_recent_document", add_recent_document},
      {"clear_recent_documents", clear_recent_documents},
      // Menu state and the page's own window.
      {"set_window_title", set_window_title},
      {"set_menu_state", set_menu_state},
      {"update_menu", update_menu},
      {"set_close_guard", set_close_guard},
      {"close_window", close_window},
      {"set_handled_commands", set_handled_commands},
      {"set_signed_in", set_signed_in},
      {"set_text_focus", set_text_focus},
      {"report_panels", report_panels},
      {"report_to_shell", report_to_shell},
      // View and language preferences.
      {"panel_preferences", panel_preferences},
      {"report_zoom", report_zoom},
      {"set_open_zoom", set_open_zoom},
      {"zoom_on_open", zoom_on_open},
      {"editor_language", editor_language},
      {"set_editor_language", set_editor_language},
      // Editor and shell reports.
      {"is_veverid_shell", is_veverid_shell},
      {"debug_log", debug_log},
      {"report_build", report_build},
      {"report_editor_version", report_editor_version},
      {"report_offline_copy", report_offline_copy},
      {"connectivity_state", connectivity_state},
      {"retry_editor", retry_editor},
      {"app_update_offer", updates::app_update_offer},
      // Thumbnails, icons, previews.
      {"get_file_thumbnail", get_file_thumbnail},
      {"get_file_icon", get_file_icon},
      {"preview_file", preview_file},
      {"get_thumbnail_logging", get_thumbnail_logging},
      {"set_thumbnail_logging", set_thumbnail_logging},
      // Shell preferences and resets.
      {"tutorials_offer", tutorials_offer},
      {"tutorials_notice_reset", tutorials_notice_reset},
      {"set_about_auto_open", set_about_auto_open},
      {"set_check_updates", set_check_updates},
      {"set_remember_layout", set_remember_layout},
      {"reset_layout", reset_layout},
      // Assistant access: MCP settings, client configuration, console.
      {"mcp_set_enabled", mcp_set_enabled},
      {"mcp_add_folder", mcp_add_folder},
      {"mcp_remove_folder", mcp_remove_folder},
      {"mcp_connect_client", mcp_connect_client},
      {"mcp_disconnect_client", mcp_disconnect_client},
      {"mcp_config_snippet", mcp_config_snippet},
      {"mcp_console_read", mcp_console_read},
      {"mcp_console_clear", mcp_console_clear},
      {"mcp_console_status", mcp_console_status},
      // Support requests.
      {"support_manifest", support::support_manifest},
      {"support_account", support::support_account},
      {"support_send", support::support_send},
      // Received PDFs and the default PDF application.
      {"set_received_pdf_notify", set_received_pdf_notify},
      {"set_received_background", set_received_background},
      {"received_add_folder", received_add_folder},
      {"received_remove_folder", received_remove_folder},
      {"open_received_pdf", open_received_pdf},
      {"get_default_pdf_status", get_default_pdf_status},
      {"request_default_pdf", request_default_pdf},
      // The live channel's page side.
      {"mcp_live_ready", mcp::live::mcp_live_ready},
      {"mcp_live_read_input", mcp::live::mcp_live_read_input},
      {"mcp_live_write_output", mcp::live::mcp_live_write_output},
      {"mcp_live_progress", mcp::live::mcp_live_progress},
      {"mcp_live_reply", mcp::live::mcp_live_reply},
      // Product services: updates, tutorials, the product's web pages.
      {"check_app_update_now", updates::check_app_update_now},
      {"install_app_update", updates::install_app_update},
      {"open_tutorials_window", about::open_tutorials_window},
      {"tutorials_offer_answer", about::tutorials_offer_answer},
      {"about_open", about::about_open},
      {"request_reset", menu::request_reset},
      // The menu and its windows.
      {"run_menu_command", menu::run_menu_command},
      {"open_pdf_dialog", menu::open_pdf_dialog},
      {"mcp_open_preferences", menu::mcp_open_preferences},
      {"mcp_open_console", menu::mcp_open_console},
  });
  return table;
}

// The command functions return void, so a command that fails cannot show it in this bool; it
// rejects through the responder instead. False is left for a name without a row, for example
// "plugin:fs|exists".
bool invoke_handler(platform::Application& app, const platform::CommandRequest& req,
                    const platform::Responder& responder) {
  return desktop_command_table().dispatch(app, req, responder);
}

}  // namespace zanfo::commands
