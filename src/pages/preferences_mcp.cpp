// The assistant tab of the Preferences page.
#include <array>
#include <filesystem>

#include "mcp/client_config.h"
#include "mcp/prefs.h"
#include "mcp/server/paths.h"
#include "pages/app_scheme.h"
#include "pages/preferences_page.h"
#include "platform/system.h"
#include "util/json.h"
#include "util/text.h"

namespace zanfo::pages {
namespace {

namespace fs = std::filesystem;
using i18n::Texts;

// In the order of the client configuration's table.
struct Client {
  // Serves as the icon's CSS class, as the ending of the note's element id and as the client name
  // sent to the connect and disconnect commands. It goes into the markup unescaped, so keep it to
  // plain letters.
  std::string_view id;
  std::string_view name;
  // Written on the button in every state, but the script reads it only for the download action.
  std::string_view url;
  // Finished markup, inserted without escaping.
  std::string_view icon;
  // Completes a sentence at the "{}" of a connection note, so it starts in lower case and has no
  // full stop.
  Texts hint;
};

// The position is the only link to the client configuration: the panel asks for the state by
// index, not by id. Adding, removing or moving an entry here needs the same change in that table,
// or a row would show the state of another client.
const std::array<Client, 3> CLIENTS = {{
    {"claude", "Claude Veverid", "https://claude.ai/download",
     "<svg viewBox=\"0 0 24 24\" aria-hidden=\"true\"><path d=\"M12 3v18M3 12h18M5.6 5.6l12.8 12.8M18.4 5.6L5.6 18.4\"/></svg>",
     {"chiudi e riapri Claude Veverid", "quit and reopen Claude Veverid", "quittez et rouvrez Claude Veverid",
      "Claude Veverid beenden und neu öffnen", "cierra y vuelve a abrir Claude Veverid"}},
    {"codex", "ChatGPT Codex", "https://openai.com/codex/",
     "<svg viewBox=\"0 0 24 24\" aria-hidden=\"true\"><path d=\"M12 4v16\"/><path d=\"M5 8l14 8\"/><path d=\"M19 8L5 16\"/></svg>",
     {"riapri l’app Codex o avvia una nuova sessione", "reopen the Codex app or start a new session",
      "rouvrez l’app Codex ou lancez une nouvelle session", "die Codex-App neu öffnen oder eine neue Sitzung starten",
      "vuelve a abrir la app Codex o inicia una nueva sesión"}},
    {"gemini", "Gemini CLI", "https://github.com/google-gemini/gemini-cli",
     "<svg viewBox=\"0 0 24 24\" aria-hidden=\"true\"><path d=\"M12 2c0 5.5 4.5 10 10 10-5.5 0-10 4.5-10 10 0-5.5-4.5-10-10-10 5.5 0 10-4.5 10-10z\"/></svg>",
     {"avvia una nuova sessione (/mcp elenca gli strumenti)", "start a new session (/mcp lists the tools)",
      "lancez une nouvelle session (/mcp liste les outils)", "eine neue Sitzung starten (/mcp zeigt die Werkzeuge)",
      "inicia una nueva sesión (/mcp muestra las herramientas)"}},
}};

// Most of these texts are joined into the markup without escaping, so a literal "&" or "<" has to
// be written as an entity. The exceptions are the client notes, which are escaped when their row
// is built, and the copy confirmation, which goes into the script.
const Texts ACCESS_LABEL = {"Consenti agli assistenti AI di usare Zanfo", "Let AI assistants use Zanfo",
                            "Autoriser les assistants IA à utiliser Zanfo", "KI-Assistenten Zanfo verwenden lassen",
                            "Permitir que los asistentes de IA usen Zanfo"};
const Texts ACCESS_NOTE = {
    "Claude, ChatGPT Codex, Gemini e gli altri assistenti compatibili con MCP leggono e modificano i PDF delle cartelle che scegli, con il motore di Zanfo su questo computer. I documenti non vengono caricati.",
    "Claude, ChatGPT Codex, Gemini and other MCP-compatible assistants read and edit the PDFs in the folders you choose, with the Zanfo engine on this computer. Documents are not uploaded.",
    "Claude, ChatGPT Codex, Gemini et les autres assistants compatibles MCP lisent et modifient les PDF des dossiers choisis, avec le moteur d’Zanfo sur cet ordinateur. Les documents ne sont pas envoyés.",
    "Claude, ChatGPT Codex, Gemini und andere MCP-kompatible Assistenten lesen und bearbeiten die PDFs in den gewählten Ordnern, mit der Zanfo-Engine auf diesem Computer. Dokumente werden nicht hochgeladen.",
    "Claude, ChatGPT Codex, Gemini y otros asistentes compatibles con MCP leen y editan los PDF de las carpetas que elijas, con el motor de Zanfo en este equipo. Los documentos no se suben."};
const Texts STEP_1 = {"1. Cartelle che l’assistente può usare", "1. Folders the assistant can use",
                      "1. Dossiers que l’assistant peut utiliser", "1. Ordner, die der Assistent verwenden darf",
                      "1. Carpetas que el asistente puede usar"};
const Texts FOLDERS_NOTE = {
    "Anche le sottocartelle. Fuori da qui l’assistente non legge e non scrive; l’originale non viene mai modificato.",
    "Subfolders included. Outside them the assistant reads and writes nothing; the original is never modified.",
    "Sous-dossiers compris. En dehors, l’assistant ne lit ni n’écrit rien ; l’original n’est jamais modifié.",
    "Einschließlich Unterordner. Außerhalb liest und schreibt der Assistent nichts; das Original wird nie geändert.",
    "Subcarpetas incluidas. Fuera de ellas el asistente no lee ni escribe; el original nunca se modifica."};
const Texts NO_FOLDER = {"Nessuna cartella: l’assistente non può aprire nessun PDF.",
                         "No folder: the assistant cannot open any PDF.",
                         "Aucun dossier : l’assistant ne peut ouvrir aucun PDF.",
                         "Kein Ordner: Der Assistent kann kein PDF öffnen.",
                         "Ninguna carpeta: el asistente no puede abrir ningún PDF."};
const Texts REMOVE = {"Rimuovi", "Remove", "Retirer", "Entfernen", "Quitar"};
const Texts ADD_FOLDER = {"Aggiungi cartella…", "Add folder…", "Ajouter un dossier…", "Ordner hinzufügen…",
                          "Añadir carpeta…"};
const Texts STEP_2 = {"2. Collega il tuo assistente", "2. Connect your assistant", "2. Connectez votre assistant",
                      "2. Verbinden Sie Ihren Assistenten", "2. Conecta tu asistente"};
const Texts NOT_INSTALLED = {"Non installato", "Not installed", "Non installé", "Nicht installiert", "No instalado"};
const Texts NOT_INSTALLED_NOTE = {"Non trovato su questo computer.", "Not found on this computer.",
                                  "Introuvable sur cet ordinateur.", "Auf diesem Computer nicht gefunden.",
                                  "No encontrado en este equipo."};
const Texts DOWNLOAD = {"Scarica", "Download", "Télécharger", "Herunterladen", "Descargar"};
const Texts CONNECTED = {"Collegato", "Connected", "Connecté", "Verbunden", "Conectado"};
// The "{}" takes the client's hint and has to be present in every language, otherwise the hint is
// dropped without notice.
const Texts CONNECTED_NOTE = {"Se era aperto, {}.", "If it was open, {}.", "S’il était ouvert, {}.",
                              "Falls geöffnet, {}.", "Si estaba abierto, {}."};
const Texts DISCONNECT = {"Scollega", "Disconnect", "Déconnecter", "Trennen", "Desconectar"};
const Texts NOT_CONNECTED = {"Da collegare", "Not connected", "Non connecté", "Nicht verbunden", "Sin conectar"};
const Texts NOT_CONNECTED_NOTE = {"Un clic per collegarlo, poi {}.", "One click to connect it, then {}.",
                                  "Un clic pour le connecter, puis {}.", "Ein Klick zum Verbinden, dann {}.",
                                  "Un clic para conectarlo y luego {}."};
const Texts CONNECT = {"Collega", "Connect", "Connecter", "Verbinden", "Conectar"};
const Texts TRY_IT = {
    "Poi chiedi all’assistente, per esempio: «Riassumi un PDF della cartella Documenti».",
    "Then ask the assistant, for example: “Summarize a PDF in my Documents folder”.",
    "Ensuite, demandez à l’assistant, par exemple : « Résume un PDF du dossier Documents ».",
    "Fragen Sie dann den Assistenten, zum Beispiel: „Fasse ein PDF im Ordner Dokumente zusammen“.",
    "Luego pide al asistente, por ejemplo: «Resume un PDF de la carpeta Documentos»."};
const Texts MORE = {"Altro", "More", "Plus", "Weiteres", "Más"};
const Texts OTHERS = {"Altri assistenti (Cursor, VS Code…)", "Other assistants (Cursor, VS Code…)",
                      "Autres assistants (Cursor, VS Code…)", "Andere Assistenten (Cursor, VS Code…)",
                      "Otros asistentes (Cursor, VS Code…)"};
const Texts SERVER_COMMAND = {"Server MCP con il comando:", "MCP server with the command:",
                              "Serveur MCP avec la commande :", "MCP-Server mit dem Befehl:",
                              "Servidor MCP con el comando:"};
const Texts COPY = {"Copia configurazione", "Copy configuration", "Copier la configuration", "Konfiguration kopieren",
                    "Copiar configuración"};
// Shown by the script through textContent and not as markup, so an entity written here would
// appear literally.
const Texts COPIED = {"Configurazione copiata.", "Configuration copied.", "Configuration copiée.",
                      "Konfiguration kopiert.", "Configuración copiada."};
const Texts CONSOLE_LABEL = {"Console MCP", "MCP Console", "Console MCP", "MCP-Konsole", "Consola MCP"};
const Texts CONSOLE_NOTE = {
    "I comandi dell’assistente e le risposte di Zanfo, mentre lavora.",
    "The assistant’s commands and Zanfo’s answers, while it works.",
    "Les commandes de l’assistant et les réponses d’Zanfo, pendant qu’il travaille.",
    "Die Befehle des Assistenten und die Antworten von Zanfo, während er arbeitet.",
    "Los comandos del asistente y las respuestas de Zanfo, mientras trabaja."};
const Texts OPEN = {"Apri", "Open", "Ouvrir", "Öffnen", "Abrir"};

constexpr std::string_view MCP_ICON =
    "<svg viewBox=\"0 0 24 24\" aria-hidden=\"true\"><path d=\"M4 12l6-6a3 3 0 0 1 4 4l-6 6\"/>"
    "<path d=\"M9 13l5-5a3 3 0 0 1 4 4l-6 6a2 2 0 0 0 0 3\"/><path d=\"M11 9l-4 4\"/></svg>";
// Brings its own span because it goes straight into a folder line, while the icon above gets its
// span where its row is built.
constexpr std::string_view FOLDER_ICON =
    "<span class=\"ico piccola\"><svg viewBox=\"0 0 24 24\" aria-hidden=\"true\"><path d=\"M3 6h6l2 2h10v11H3z\"/></svg></span>";

using mcp::clients::ClientState;

// Gives a quoted and escaped JSON string, which the script can use directly as a string literal.
std::string json_string(std::string_view s) { return Json(std::string(s)).dump(); }

}  // namespace

// Builds the whole tab as one string: the access switch, the two steps, the extra rows and the
// script that drives them. The element ids, the mcp- classes and the data- attributes written here
// are what the script looks up, so both sides must change together. The language indexes each text
// directly, so the caller has to pass one that is in range.
std::string mcp_panel(i18n::UiLanguage lang) {
  auto pick = [lang](const Texts& t) { return std::string(t[lang]); };
  // Read once, so that the switch, the look of the steps and the folder list show the same
  // settings. After a change the script reloads the page instead of patching it, and new settings
  // then come from here.
  const auto settings = mcp::load_mcp_settings();
  std::string out;

  // The id "mcp-nota" names the row's note, where the script writes the error when switching
  // access or changing a folder fails; the message replaces the description.
  out += settings_row("<span class=\"ico\">" + std::string(MCP_ICON) + "</span>",
                      "<label for=\"mcp-attivo\">" + pick(ACCESS_LABEL) + "</label>", pick(ACCESS_NOTE), "mcp-nota",
                      std::string("<span class=\"interruttore\"><input type=\"checkbox\" role=\"switch\" id=\"mcp-attivo\" ") +
                          (settings.enabled ? "checked" : "") + "></span>");
  // With access off the steps stay in the page and only gain the class "spento"; their buttons
  // still get handlers. This div stays open across all the rows below and is closed just before
  // the script.
  out += std::string("\n  <div class=\"mcp-passi") + (settings.enabled ? "" : " spento") + "\">";
  out += "\n  <h3 class=\"passo\">" + pick(STEP_1) + "</h3>";

  std::string lines;
  for (const auto& folder : settings.folders) {
    // The folder is written in two forms. This one is for reading, as label and tooltip;
    // data-cartella carries the text from the settings, because the script sends that back to
    // remove the folder and a display form need not match the stored one.
    const std::string shown = escape_attribute(mcp::server::path_display(fs::path(folder)));
    lines += "\n      <div class=\"mcp-cartella\">" + std::string(FOLDER_ICON) + "<span title=\"" + shown + "\">" + shown +
             "</span><button type=\"button\" class=\"piccolo mcp-rimuovi\" data-cartella=\"" +
             escape_attribute(util::to_utf8_lossy(folder)) + "\">" + pick(REMOVE) + "</button></div>";
  }
  // An empty list would leave a blank area, so the warning takes its place and tells the user what
  // having no folder means.
  if (settings.folders.empty()) lines = "<p class=\"nota avviso\">" + pick(NO_FOLDER) + "</p>";
  out += "\n  <div class=\"impostazione colonna\">\n    <p class=\"nota\">" + pick(FOLDERS_NOTE) +
         "</p>\n    <div class=\"mcp-cartelle\">" + lines +
         "</div>\n    <div><button type=\"button\" id=\"mcp-aggiungi\">" + pick(ADD_FOLDER) + "</button></div>\n  </div>";

  out += "\n  <h3 class=\"passo\">" + pick(STEP_2) + "</h3>";
  for (std::size_t i = 0; i < CLIENTS.size(); ++i) {
    const Client& client = CLIENTS[i];
    // Asked again at each build, so the reload after connecting or disconnecting shows the new
    // state.
    const ClientState state = mcp::clients::client_state(i);
    std::string tag, note, button, action;
    // Each state sets four values together: tag, note, button text and action. A new state needs
    // its own case, because the script treats every action other than "scarica" and "collega" as a
    // disconnect, an empty one included.
    switch (state) {
      case ClientState::NotInstalled:
        tag = status_tag(NOT_INSTALLED[lang], "spento");
        note = pick(NOT_INSTALLED_NOTE);
        button = pick(DOWNLOAD);
        action = "scarica";
        break;
      case ClientState::Connected:
        tag = status_tag(CONNECTED[lang], "ok");
        note = util::replace_all(pick(CONNECTED_NOTE), "{}", client.hint[lang]);
        button = pick(DISCONNECT);
        action = "scollega";
        break;
      case ClientState::NotConnected:
        tag = status_tag(NOT_CONNECTED[lang], "attesa");
        // With the hint "start a new session (/mcp lists the tools)" the English note reads "One
        // click to connect it, then start a new session (/mcp lists the tools)."
        note = util::replace_all(pick(NOT_CONNECTED_NOTE), "{}", client.hint[lang]);
        button = pick(CONNECT);
        action = "collega";
        break;
    }
    // The note is escaped only now, after the hint is in, so both parts are covered once. The name
    // and the tag go in as markup, since the tag is itself an element. Only the connect button is
    // marked as primary. The note's id ends with the client's id, for example "mcp-nota-codex", so
    // a failed action reports in its own row.
    out += settings_row("<span class=\"ico " + std::string(client.id) + "\">" + std::string(client.icon) + "</span>",
                        std::string(client.name) + " " + tag, escape_attribute(note),
                        "mcp-nota-" + std::string(client.id),
                        "<button type=\"button\" class=\"mcp-client" + std::string(action == "collega" ? " primario" : "") +
                            "\" data-client=\"" + std::string(client.id) + "\" data-azione=\"" + action +
                            "\" data-url=\"" + std::string(client.url) + "\">" + button + "</button>");
  }
  out += "\n  <p class=\"nota prova\">" + pick(TRY_IT) + "</p>";
  out += "\n  <h3 class=\"passo\">" + pick(MORE) + "</h3>";
  auto server_command = mcp::clients::mcp_server_command();
  // The command may be unavailable. Then the error text takes its place, without the " --mcp"
  // argument, so the row explains itself instead of showing a broken command. The text is escaped
  // here once because it is used both in the title attribute and in the code element.
  const std::string command =
      server_command ? escape_attribute(*server_command) + " --mcp" : escape_attribute(server_command.error());
  out += settings_row("<span class=\"ico \"><svg viewBox=\"0 0 24 24\" aria-hidden=\"true\"><path d=\"M8 6l-6 6 6 6M16 6l6 6-6 6\"/></svg></span>",
                      pick(OTHERS), pick(SERVER_COMMAND) + " <code title=\"" + command + "\">" + command + "</code>",
                      "mcp-altri-nota", "<button type=\"button\" id=\"mcp-copia\">" + pick(COPY) + "</button>");
  // This row gives its note no id, so the script has nowhere to show an error and drops a failure
  // to open the console.
  out += settings_row("<span class=\"ico \"><svg viewBox=\"0 0 24 24\" aria-hidden=\"true\"><path d=\"M4 17l6-6-6-6M12 19h8\"/></svg></span>",
                      pick(CONSOLE_LABEL), pick(CONSOLE_NOTE), "",
                      "<button type=\"button\" id=\"mcp-console\">" + pick(OPEN) + "</button>");
  // Closes the div opened before step 1; rows added after this point would not be dimmed with the
  // steps.
  out += "\n  </div>";
  // The raw string is interrupted once to insert the confirmation as a literal, in English: var
  // copied = "Configuration copied."; with "</" escaped so that it cannot end the script element.
  // When the app object is missing, invoke returns a rejected promise, so that case reaches the
  // same error handlers as a failed command. Changes to settings or clients reload the page on
  // success; download, copy and console leave it as it is. Copying tries the clipboard interface
  // first and falls back to a temporary text area, and the confirmation follows on either way.
  out += R"(
<script>
(function () {
  'use strict';
  var copied = )" + script_safe_json(json_string(COPIED[lang])) + R"(;
  var app = window.__ZANFO_APP__;
  function invoke(cmd, args) {
    if (!app || !app.core) return Promise.reject('Command ' + cmd + ' not found');
    return app.core.invoke(cmd, args || {});
  }
  function $(id) { return document.getElementById(id); }
  function show(id, err) { var n = $(id); if (n) n.textContent = String(err); }
  function reload() { location.reload(); }
  var access = $('mcp-attivo');
  if (access) access.addEventListener('change', function () {
    invoke('mcp_set_enabled', { enabled: access.checked }).then(reload, function (e) { show('mcp-nota', e); });
  });
  var add = $('mcp-aggiungi');
  if (add) add.addEventListener('click', function () {
    invoke('mcp_add_folder').then(reload, function (e) { show('mcp-nota', e); });
  });
  Array.prototype.forEach.call(document.querySelectorAll('.mcp-rimuovi'), function (b) {
    b.addEventListener('click', function () {
      invoke('mcp_remove_folder', { folder: b.getAttribute('data-cartella') }).then(reload, function (e) { show('mcp-nota', e); });
    });
  });
  Array.prototype.forEach.call(document.querySelectorAll('.mcp-client'), function (b) {
    b.addEventListener('click', function () {
      var id = b.getAttribute('data-client'), action = b.getAttribute('data-azione');
      var fail = function (e) { show('mcp-nota-' + id, e); };
      if (action === 'scarica') invoke('open_external', { url: b.getAttribute('data-url') }).catch(fail);
      else invoke(action === 'collega' ? 'mcp_connect_client' : 'mcp_disconnect_client', { client: id }).then(reload, fail);
    });
  });
  var consoleButton = $('mcp-console');
  if (consoleButton) consoleButton.addEventListener('click', function () { invoke('mcp_open_console').catch(function () {}); });
  var copy = $('mcp-copia');
  if (copy) copy.addEventListener('click', function () {
    invoke('mcp_config_snippet').then(function (text) {
      var fallback = function () {
        var area = document.createElement('textarea');
        area.value = text;
        document.body.appendChild(area);
        area.select();
        try { document.execCommand('copy'); } catch (e) {}
        area.remove();
      };
      var done = function () { show('mcp-altri-nota', copied); };
      if (navigator.clipboard && navigator.clipboard.writeText) {
        return navigator.clipboard.writeText(text).catch(fallback).then(done);
      }
      fallback();
      done();
    }, function () {});
  });
})();
</script>)";
  return out;
}

}  // namespace zanfo::pages
