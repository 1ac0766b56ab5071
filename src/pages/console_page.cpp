/*
 * Builds the console page by putting three things into its HTML template: the language code, the
 * translated heading as title, and a JSON record with all the texts of one language. The record is
 * made from the table below and then escaped for its script element by the shared template filler.
 * Nothing here reads or holds console entries, so the result depends only on the language and the
 * template.
 */
#include "pages/console_page.h"

#include <utility>

#include "pages/app_scheme.h"
#include "util/assets.h"
#include "util/json.h"

namespace zanfo::pages {
namespace {

using i18n::Texts;

// The heading must stay the first row, because the page title is taken from index 0 and not looked
// up by key. The keys become the names in the JSON record, so renaming one also changes what the
// page's script has to ask for. The marks %d and %s are not filled here: they reach the page as
// written, and each translation has to keep the mark of its row.
const std::pair<const char*, Texts> TEXTS[] = {
    {"heading", {"Console MCP", "MCP Console", "Console MCP", "MCP-Konsole", "Consola MCP"}},
    {"sub",
     {"Comandi dell’assistente (LLM) e risposte di Zanfo, attraverso il server MCP. Il tracciato resta su questo "
      "computer.",
      "Commands from the assistant (LLM) and Zanfo’s answers, through the MCP server. The trace stays on this "
      "computer.",
      "Commandes de l’assistant (LLM) et réponses de Zanfo, via le serveur MCP. La trace reste sur cet ordinateur.",
      "Befehle des Assistenten (LLM) und Antworten von Zanfo über den MCP-Server. Das Protokoll bleibt auf diesem "
      "Computer.",
      "Comandos del asistente (LLM) y respuestas de Zanfo, a través del servidor MCP. El registro se queda en este "
      "equipo."}},
    {"search",
     {"Cerca nei comandi e nelle risposte", "Search commands and answers", "Rechercher dans les commandes et réponses",
      "Befehle und Antworten durchsuchen", "Buscar en comandos y respuestas"}},
    {"follow", {"Segui", "Follow", "Suivre", "Mitlaufen", "Seguir"}},
    {"copy", {"Copia", "Copy", "Copier", "Kopieren", "Copiar"}},
    {"copied", {"Copiato", "Copied", "Copié", "Kopiert", "Copiado"}},
    {"clear", {"Svuota", "Clear", "Vider", "Leeren", "Vaciar"}},
    {"clearConfirm",
     {"Svuotare il tracciato MCP? Comandi e risposte registrati finora verranno cancellati.",
      "Clear the MCP trace? The commands and answers recorded so far will be deleted.",
      "Vider la trace MCP ? Les commandes et réponses enregistrées jusqu’ici seront supprimées.",
      "MCP-Protokoll leeren? Die bisher aufgezeichneten Befehle und Antworten werden gelöscht.",
      "¿Vaciar el registro MCP? Se borrarán los comandos y respuestas registrados hasta ahora."}},
    {"count", {"%d righe", "%d entries", "%d lignes", "%d Einträge", "%d entradas"}},
    {"error", {"errore", "error", "erreur", "Fehler", "error"}},
    {"off",
     {"MCP è spento nelle Preferenze: gli assistenti AI non possono usare Zanfo e qui non arriva nessun comando.",
      "MCP is turned off in Preferences: AI assistants can’t use Zanfo and no commands will arrive here.",
      "MCP est désactivé dans les Préférences : les assistants IA ne peuvent pas utiliser Zanfo et aucune commande "
      "n’arrivera ici.",
      "MCP ist in den Einstellungen ausgeschaltet: KI-Assistenten können Zanfo nicht verwenden, und hier kommen "
      "keine Befehle an.",
      "MCP está desactivado en Preferencias: los asistentes de IA no pueden usar Zanfo y aquí no llegará ningún "
      "comando."}},
    {"offButton",
     {"Attiva nelle Preferenze", "Turn on in Preferences", "Activer dans les Préférences",
      "In den Einstellungen aktivieren", "Activar en Preferencias"}},
    {"list",
     {"Elenco degli strumenti (%d)", "Tool list (%d)", "Liste des outils (%d)", "Werkzeugliste (%d)",
      "Lista de herramientas (%d)"}},
    {"start",
     {"Sessione aperta da %s", "Session opened by %s", "Session ouverte par %s", "Sitzung geöffnet von %s",
      "Sesión abierta por %s"}},
    {"end", {"Sessione chiusa", "Session closed", "Session fermée", "Sitzung beendet", "Sesión cerrada"}},
    {"empty",
     {"Nessun comando MCP finora. Collega un client MCP (per esempio Claude Veverid) a Zanfo con zanfo-desktop "
      "--mcp: qui compariranno i comandi e le risposte.",
      "No MCP commands yet. Connect an MCP client (for example Claude Veverid) to Zanfo with zanfo-desktop --mcp: "
      "commands and answers will appear here.",
      "Aucune commande MCP pour l’instant. Connectez un client MCP (par exemple Claude Veverid) à Zanfo avec "
      "zanfo-desktop --mcp : les commandes et les réponses apparaîtront ici.",
      "Noch keine MCP-Befehle. Verbinden Sie einen MCP-Client (zum Beispiel Claude Veverid) mit Zanfo über "
      "zanfo-desktop --mcp: Hier erscheinen dann die Befehle und Antworten.",
      "Todavía no hay comandos MCP. Conecta un cliente MCP (por ejemplo Claude Veverid) a Zanfo con zanfo-desktop "
      "--mcp: aquí aparecerán los comandos y las respuestas."}},
};

}  // namespace

std::string console_page_data(i18n::UiLanguage lang) {
  // A language outside the table falls back to the default before it is used as an index, both for
  // the codes and for every row of texts.
  if (lang >= i18n::LANGUAGE_CODES.size()) lang = i18n::DEFAULT_LANGUAGE;
  Json texts = Json::object();
  // One column of the table becomes a flat object: for English, the row "copy" gives texts["copy"]
  // = "Copy". A repeated key would silently overwrite the earlier text.
  for (const auto& [key, t] : TEXTS) texts[key] = std::string(t[lang]);
  // This is plain JSON, not yet fit for a script element; fill_data_page does that escaping when
  // the page is built. Escaping here as well would apply it twice.
  return util::dump_json(Json{{"lang", std::string(i18n::LANGUAGE_CODES[lang])}, {"texts", texts}});
}

std::string console_page(i18n::UiLanguage lang) {
  // The check is repeated because this function indexes the codes and the heading itself, apart
  // from what console_page_data does with its own copy of the value.
  if (lang >= i18n::LANGUAGE_CODES.size()) lang = i18n::DEFAULT_LANGUAGE;
  // The same corrected language feeds all three values, so the lang attribute, the title and the
  // record cannot disagree.
  return fill_data_page(assets::asset("pages/console_mcp.html"), i18n::LANGUAGE_CODES[lang], TEXTS[0].second[lang],
                        console_page_data(lang));
}

}  // namespace zanfo::pages
