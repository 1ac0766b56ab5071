/*
 * Produces two standalone pages by loading a template written in Italian and passing it, with its
 * own translation table, to localize_page.
 */
#include "pages/start_pages.h"

#include "pages/app_scheme.h"
#include "util/assets.h"

namespace zanfo::pages {
namespace {

// The first text of a row is the Italian one looked up in the template, so both must be changed
// together.
constexpr std::string_view LOADING_IT = "Download di Zanfo PDF…";

// Stands before the two tables because each copies it while being initialized, and that runs from
// top to bottom.
const PageRow LOADING = {LOADING_IT, "Loading Zanfo PDF…", "Chargement d’Zanfo PDF…", "Zanfo PDF wird geladen…",
                         "Cargando Zanfo PDF…"};

const PageRow START_TABLE[] = {LOADING};

// "Riprova" also occurs inside the longer sentence just before it, so a plain search for the word
// matches both; the longer text is listed first.
const PageRow UNREACHABLE_TABLE[] = {
    {"Zanfo non è raggiungibile", "Zanfo can’t be reached", "Zanfo est inaccessible", "Zanfo ist nicht erreichbar",
     "No se puede acceder a Zanfo"},
    {"Controlla la connessione a Internet e riprova. Se il problema continua, il servizio potrebbe essere "
     "momentaneamente non disponibile.",
     "Check your internet connection and try again. If the problem persists, the service may be temporarily "
     "unavailable.",
     "Vérifiez votre connexion Internet et réessayez. Si le problème persiste, le service est peut-être "
     "momentanément indisponible.",
     "Prüfen Sie Ihre Internetverbindung und versuchen Sie es erneut. Besteht das Problem weiter, ist der Dienst "
     "vielleicht vorübergehend nicht verfügbar.",
     "Comprueba la conexión a Internet y vuelve a intentarlo. Si el problema continúa, puede que el servicio no esté "
     "disponible en este momento."},
    {"Connessione in corso…", "Connecting…", "Connexion…", "Verbindung wird hergestellt…", "Conectando…"},
    LOADING,
    {"Ancora non raggiungibile. Riprova tra qualche istante.", "Still unreachable. Try again in a moment.",
     "Toujours inaccessible. Réessayez dans quelques instants.",
     "Weiterhin nicht erreichbar. Versuchen Sie es gleich noch einmal.",
     "Sigue sin estar disponible. Vuelve a intentarlo en unos instantes."},
    {"Riprova", "Try again", "Réessayer", "Erneut versuchen", "Reintentar"},
};

}  // namespace

// The table holds just the loading text, the single text translated on this page.
std::string start_page(i18n::UiLanguage lang) {
  return localize_page(assets::asset("pages/avvio.html"), START_TABLE, lang);
}

// The table also carries texts for the retry states, not only the first message.
std::string unreachable_page(i18n::UiLanguage lang) {
  return localize_page(assets::asset("pages/non_raggiungibile.html"), UNREACHABLE_TABLE, lang);
}

}  // namespace zanfo::pages
