/*
 * Builds the small notice for the last received PDF: the name is copied from the shared
 * ReceivedPdfs state, escaped, and placed in the template with the translated texts and an
 * embedded icon.
 */
#include "pages/received_page.h"

#include <array>

#include "commands/states.h"
#include "lib/documents.h"
#include "pages/app_scheme.h"
#include "platform/application.h"
#include "util/assets.h"
#include "util/base64.h"
#include "util/text.h"

namespace zanfo::pages {
namespace {

const i18n::Texts HEADING = {"File ricevuto", "File received", "Fichier reçu", "Datei empfangen", "Archivo recibido"};
const i18n::Texts OPEN = {"Apri", "Open", "Ouvrir", "Öffnen", "Abrir"};
const i18n::Texts NEVER = {"Non mostrare più questo messaggio", "Don’t show this message again",
                           "Ne plus afficher ce message", "Diese Meldung nicht mehr anzeigen",
                           "No volver a mostrar este mensaje"};

std::string last_received_name(platform::Application* app) {
  if (!app) return {};
  auto received = app->state<ReceivedPdfs>();
  if (!received) return {};
  std::optional<std::string> path;
  {
    // The lock covers only the copy, so the display name is worked out without holding up threads
    // that record new files.
    std::lock_guard lock(received->last_mu);
    path = received->last_received;
  }
  return path ? file_display_name(*path) : std::string();
}

}  // namespace

std::string received_page(platform::Application* app, i18n::UiLanguage lang) {
  if (lang >= i18n::LANGUAGE_CODES.size()) lang = i18n::DEFAULT_LANGUAGE;
  // A file name can contain & or <, so it is escaped before entering the markup.
  const std::string name = util::html_escape(last_received_name(app));
  const std::string icon = util::base64_encode(assets::asset("pages/ricevuto_icona.png"));
  // Filled by position, in template order; icon and name are named strings because the array holds
  // only views.
  const std::array<std::string_view, 7> values = {
      i18n::LANGUAGE_CODES[lang], HEADING[lang], i18n::CLOSE[lang], icon, name, OPEN[lang], NEVER[lang]};
  return fill_slots(assets::asset("pages/ricevuto.html"), values);
}

}  // namespace zanfo::pages
