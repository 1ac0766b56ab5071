/*
 * Carries the page's requests about assistant access to the settings, folder, client and console
 * code, and answers them through the Responder. Where a command takes arguments they are read
 * first, so a bad one is rejected before anything changes. A failing call sends its error text
 * back; success resolves null, or a value where the page needs one. Nothing is remembered here
 * between commands: the settings are loaded or updated anew on each use.
 */
#include "commands/assistant.h"

#include "commands/args.h"
#include "commands/reply.h"
#include "i18n/language.h"
#include "mcp/client_config.h"
#include "mcp/console.h"
#include "mcp/prefs.h"
#include "mcp/server/folders.h"
#include "mcp/server/outputs.h"
#include "platform/dialogs.h"

namespace zanfo::commands {

using platform::Application;
using platform::CommandRequest;
using platform::Responder;

namespace {

constexpr i18n::Texts PICKER_TITLE = {"Cartella che l’assistente può usare", "Folder the assistant can use",
                                      "Dossier que l’assistant peut utiliser",
                                      "Ordner, den der Assistent verwenden darf",
                                      "Carpeta que el asistente puede usar"};

}  // namespace

void mcp_set_enabled(Application&, const CommandRequest& req, const Responder& r) {
  auto enabled = bool_arg(req, "enabled");
  if (!enabled) return r.reject(enabled.error());
  bool had_folders = true;
  // The callback notes whether a folder is listed in the same settings it changes, so the test
  // below needs no second read.
  auto written = mcp::update_mcp_settings([&](mcp::Settings& s) {
    had_folders = !s.folders.empty();
    s.enabled = *enabled;
    return true;
  });
  if (!written) return r.reject(written.error());
  // Only switching on with an empty folder list gets here; switching off, or on with one folder
  // listed, goes straight to the reply.
  if (*enabled && !had_folders) {
    // Access stays on when the folder cannot be made.
    auto folder = mcp::server::ensure_documents_mcp_folder();
    if (!folder) return r.reject(folder.error());
  }
  r.resolve(nullptr);
}

void mcp_add_folder(Application& app, const CommandRequest& req, const Responder& r) {
  // The callback holds its own copy of the Responder, which stays valid if the user answers after
  // this function has returned.
  platform::pick_folder(app, req.window_label, std::string(i18n::pick(PICKER_TITLE)),
                        [r](std::optional<std::string> chosen) {
                          // Closing the picker without a choice is no error: the page gets false,
                          // and true only once the folder has been added.
                          if (!chosen) return r.resolve(false);
                          std::string folder = *chosen;
                          if (folder.starts_with("file:")) {
                            auto path = mcp::server::file_url_to_path(folder);
                            if (!path) return r.reject(std::string("URL is not a valid path"));
                            folder = *path;
                          }
                          auto added = mcp::prefs::add_mcp_folder(folder);
                          if (!added) return r.reject(added.error());
                          r.resolve(true);
                        });
}

void mcp_remove_folder(Application&, const CommandRequest& req, const Responder& r) {
  auto folder = string_arg(req, "folder");
  if (!folder) return r.reject(folder.error());
  // Byte-exact: the page sends the text it listed.
  auto written = mcp::update_mcp_settings([&](mcp::Settings& s) {
    // Duplicates of the text go together. "/srv/docs/" does not match a listed "/srv/docs": the
    // list then stays as it was and the command still resolves null.
    std::erase(s.folders, *folder);
    return true;
  });
  if (!written) return r.reject(written.error());
  r.resolve(nullptr);
}

void mcp_connect_client(Application&, const CommandRequest& req, const Responder& r) {
  auto client = string_arg(req, "client");
  if (!client) return r.reject(client.error());
  // The server command is passed on with its error, if it has one; mcp_config_snippet checks that
  // error itself.
  answer(r, mcp::clients::connect_client(*client, mcp::clients::mcp_server_command()));
}

void mcp_disconnect_client(Application&, const CommandRequest& req, const Responder& r) {
  auto client = string_arg(req, "client");
  if (!client) return r.reject(client.error());
  answer(r, mcp::clients::disconnect_client(*client));
}

void mcp_config_snippet(Application&, const CommandRequest&, const Responder& r) {
  // A snippet is copied into other clients: never with a command that is not there.
  auto command = mcp::clients::mcp_server_command();
  if (!command) return r.reject(command.error());
  r.resolve(mcp::clients::config_snippet(*command));
}

void mcp_console_read(Application&, const CommandRequest& req, const Responder& r) {
  auto from = u64_arg(req, "from");
  if (!from) return r.reject(from.error());
  // The page says where to start, since no read position is kept here.
  r.resolve(mcp::console::console_read(mcp::mcp_dir(), *from).to_json());
}

void mcp_console_clear(Application&, const CommandRequest&, const Responder& r) {
  // A value here is the error text, the reverse of the other calls, where an empty result means
  // failure.
  if (auto err = mcp::console::console_clear(mcp::mcp_dir())) return r.reject(*err);
  r.resolve(nullptr);
}

void mcp_console_status(Application&, const CommandRequest&, const Responder& r) {
  // Answers the stored enabled setting and looks at nothing in the console.
  r.resolve(mcp::load_mcp_settings().enabled);
}

}  // namespace zanfo::commands
