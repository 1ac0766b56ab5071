/*
 * Builds the support request page and the JSON data that goes with it. support_page is the entry
 * point: it settles the language, lets support_page_data gather the starting state, then puts the
 * language code, the heading and the serialized data into the template. That state combines two
 * URL parameters, the attachable document, a check for an MCP trace file, the remembered sender
 * name and the text table from support_page_texts. The functions keep nothing between calls, so
 * each page reflects the URL, application and disk as they are at that moment.
 */
#include "pages/support_page.h"

#include <sys/stat.h>

#include <array>
#include <utility>

#include "about/links.h"
#include "mcp/prefs.h"
#include "pages/app_scheme.h"
#include "support/attachments.h"
#include "support/send.h"
#include "util/assets.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zanfo::pages {
namespace {

using Row = std::pair<std::string_view, i18n::Texts>;

// Each row pairs a key of the page's JSON with its translations, in the order Italian, English,
// French, German, Spanish. The heading must stay in row 0, because support_page takes the title by
// position and not by key. The size is fixed: one row too many does not compile, while a size
// larger than the number of rows adds rows with an empty key to the JSON. The %s and %d marks are
// passed on unfilled, so each translation has to keep the same mark. The 25 MB in the texts is
// wording only; no code here reads it.
const std::array<Row, 41> TEXTS = {{
    {"heading", {"Richiedi assistenza", "Request support", "Demander de l’aide", "Support anfragen", "Solicitar soporte"}},
    {"sub",
     {"Invia una richiesta al nostro team: ti rispondiamo per email all’indirizzo che indichi.",
      "Send a request to our team: we reply by email to the address you give.",
      "Envoyez une demande à notre équipe : nous répondons par e-mail à l’adresse que vous indiquez.",
      "Senden Sie eine Anfrage an unser Team: Wir antworten per E-Mail an die Adresse, die Sie angeben.",
      "Envía una solicitud a nuestro equipo: respondemos por correo a la dirección que indiques."}},
    {"type", {"Tipo di richiesta", "Request type", "Type de demande", "Art der Anfrage", "Tipo de solicitud"}},
    {"email", {"Email *", "Email *", "E-mail *", "E-Mail *", "Correo electrónico *"}},
    {"accountEmail",
     {"L’email del tuo account Zanfo: ti rispondiamo lì.", "Your Zanfo account email: we reply there.",
      "L’e-mail de votre compte Zanfo : nous y répondrons.", "Die E-Mail Ihres Zanfo-Kontos: Wir antworten dorthin.",
      "El correo de tu cuenta Zanfo: te respondemos allí."}},
    {"noAccountEmail",
     {"Il tuo account Zanfo non ha un indirizzo email: scrivi quello a cui risponderti (puoi aggiungerlo nel "
      "profilo).",
      "Your Zanfo account has no email address: type the one we should reply to (you can add it to your profile).",
      "Votre compte Zanfo n’a pas d’adresse e-mail : saisissez celle à laquelle répondre (vous pouvez l’ajouter à "
      "votre profil).",
      "Ihr Zanfo-Konto hat keine E-Mail-Adresse: Geben Sie die Adresse für unsere Antwort ein (Sie können sie in "
      "Ihrem Profil hinzufügen).",
      "Tu cuenta Zanfo no tiene dirección de correo: escribe aquella a la que debemos responder (puedes añadirla en "
      "tu perfil)."}},
    {"typeEmail",
     {"Non hai fatto l’accesso a Zanfo: scrivi l’email a cui risponderti.",
      "You are not signed in to Zanfo: type the email we should reply to.",
      "Vous n’êtes pas connecté à Zanfo : saisissez l’e-mail auquel répondre.",
      "Sie sind nicht bei Zanfo angemeldet: Geben Sie die E-Mail-Adresse für unsere Antwort ein.",
      "No has iniciado sesión en Zanfo: escribe el correo al que debemos responder."}},
    {"name", {"Nome (facoltativo)", "Name (optional)", "Nom (facultatif)", "Name (optional)", "Nombre (opcional)"}},
    {"subject", {"Oggetto *", "Subject *", "Objet *", "Betreff *", "Asunto *"}},
    {"subjectHint",
     {"In poche parole, di cosa si tratta", "In a few words, what it is about", "En quelques mots, de quoi il s’agit",
      "In wenigen Worten, worum es geht", "En pocas palabras, de qué se trata"}},
    {"message", {"Messaggio *", "Message *", "Message *", "Nachricht *", "Mensaje *"}},
    {"messageHint",
     {"Descrivi cosa è successo, cosa ti aspettavi e con quale documento.",
      "Describe what happened, what you expected and with which document.",
      "Décrivez ce qui s’est passé, ce que vous attendiez et avec quel document.",
      "Beschreiben Sie, was passiert ist, was Sie erwartet haben und mit welchem Dokument.",
      "Describe qué ha pasado, qué esperabas y con qué documento."}},
    {"includePdf",
     {"Allega il PDF aperto (%s)", "Attach the open PDF (%s)", "Joindre le PDF ouvert (%s)",
      "Geöffnetes PDF anhängen (%s)", "Adjuntar el PDF abierto (%s)"}},
    {"noPdf",
     {"Nessun PDF aperto da allegare in questa finestra (i documenti dell’archivio Zanfo e quelli oltre 25 MB non si "
      "allegano).",
      "No open PDF to attach in this window (documents from the Zanfo archive and files over 25 MB can’t be "
      "attached).",
      "Aucun PDF ouvert à joindre dans cette fenêtre (les documents de l’archive Zanfo et les fichiers de plus de "
      "25 Mo ne peuvent pas être joints).",
      "Kein geöffnetes PDF zum Anhängen in diesem Fenster (Dokumente aus dem Zanfo-Archiv und Dateien über 25 MB "
      "können nicht angehängt werden).",
      "No hay ningún PDF abierto para adjuntar en esta ventana (los documentos del archivo Zanfo y los de más de "
      "25 MB no se pueden adjuntar)."}},
    {"includeLogs",
     {"Allega i log dell’editor (messaggi tecnici della sessione, senza percorsi personali)",
      "Attach the editor logs (technical messages from this session, personal paths removed)",
      "Joindre les journaux de l’éditeur (messages techniques de la session, sans chemins personnels)",
      "Editor-Protokolle anhängen (technische Meldungen dieser Sitzung, ohne persönliche Pfade)",
      "Adjuntar los registros del editor (mensajes técnicos de la sesión, sin rutas personales)"}},
    {"includeMcpTrace",
     {"Allega il tracciato MCP (comandi e risposte scambiati con l’assistente: può contenere testo dei documenti)",
      "Attach the MCP trace (commands and answers exchanged with the assistant: it may contain text from documents)",
      "Joindre la trace MCP (commandes et réponses échangées avec l’assistant : elle peut contenir du texte des "
      "documents)",
      "MCP-Protokoll anhängen (mit dem Assistenten ausgetauschte Befehle und Antworten: kann Text aus Dokumenten "
      "enthalten)",
      "Adjuntar el registro MCP (comandos y respuestas intercambiados con el asistente: puede contener texto de los "
      "documentos)"}},
    {"attachHint",
     {"Il PDF e i log ci aiutano a riprodurre il problema.", "The PDF and logs help us reproduce the problem.",
      "Le PDF et les journaux nous aident à reproduire le problème.",
      "Das PDF und die Protokolle helfen uns, das Problem nachzustellen.",
      "El PDF y los registros nos ayudan a reproducir el problema."}},
    {"diag",
     {"Includi le informazioni di diagnostica (versione, sistema, lingua)",
      "Include diagnostic information (version, system, language)",
      "Inclure les informations de diagnostic (version, système, langue)",
      "Diagnoseinformationen einschließen (Version, System, Sprache)",
      "Incluir la información de diagnóstico (versión, sistema, idioma)"}},
    {"privacy",
     {"Inviando accetto che l’email e i dati indicati siano usati per rispondere alla richiesta.",
      "By sending I agree that my email and the data provided are used to answer this request.",
      "En envoyant, j’accepte que mon e-mail et les données fournies soient utilisés pour répondre à cette demande.",
      "Mit dem Senden stimme ich zu, dass meine E-Mail und die angegebenen Daten zur Beantwortung dieser Anfrage "
      "verwendet werden.",
      "Al enviar acepto que mi correo y los datos indicados se usen para responder a esta solicitud."}},
    {"privacyLink",
     {"Informativa privacy", "Privacy policy", "Politique de confidentialité", "Datenschutzerklärung",
      "Política de privacidad"}},
    {"cancel", {"Annulla", "Cancel", "Annuler", "Abbrechen", "Cancelar"}},
    {"send", {"Invia richiesta", "Send request", "Envoyer la demande", "Anfrage senden", "Enviar solicitud"}},
    {"sending", {"Invio in corso…", "Sending…", "Envoi en cours…", "Wird gesendet…", "Enviando…"}},
    {"copy", {"Copia", "Copy", "Copier", "Kopieren", "Copiar"}},
    {"close", i18n::CLOSE},
    {"doneTitle", {"Richiesta inviata", "Request sent", "Demande envoyée", "Anfrage gesendet", "Solicitud enviada"}},
    {"doneRef", {"Riferimento", "Reference", "Référence", "Referenz", "Referencia"}},
    {"doneMail",
     {"Ti abbiamo scritto a %s: conserva l’email, il supporto ti risponderà lì.",
      "We have emailed %s: keep that email, support will reply there.",
      "Nous vous avons écrit à %s : conservez cet e-mail, le support vous répondra à cette adresse.",
      "Wir haben Ihnen an %s geschrieben: Bewahren Sie die E-Mail auf, der Support antwortet dort.",
      "Te hemos escrito a %s: guarda el correo, el soporte te responderá allí."}},
    {"doneNoMail",
     {"La richiesta è arrivata, ma non siamo riusciti a mandarti l’email di conferma: conserva il riferimento.",
      "Your request was received, but we could not send you the confirmation email: keep the reference.",
      "Votre demande est arrivée, mais nous n’avons pas pu vous envoyer l’e-mail de confirmation : conservez la "
      "référence.",
      "Ihre Anfrage ist eingegangen, aber wir konnten Ihnen keine Bestätigungs-E-Mail senden: Bewahren Sie die "
      "Referenz auf.",
      "Tu solicitud ha llegado, pero no hemos podido enviarte el correo de confirmación: guarda la referencia."}},
    {"doneAttachFailed",
     {"Non accettati (formato o dimensione): %s", "Not accepted (type or size): %s",
      "Non acceptés (format ou taille) : %s", "Nicht angenommen (Format oder Größe): %s",
      "No aceptados (formato o tamaño): %s"}},
    {"doneNext",
     {"Il nostro team ti contatterà al più presto per email.", "Our team will contact you by email as soon as possible.",
      "Notre équipe vous contactera par e-mail dès que possible.",
      "Unser Team meldet sich so bald wie möglich per E-Mail bei Ihnen.",
      "Nuestro equipo se pondrá en contacto contigo por correo lo antes posible."}},
    {"errRequired", {"Campo obbligatorio", "Required field", "Champ obligatoire", "Pflichtfeld", "Campo obligatorio"}},
    {"errEmail",
     {"Indirizzo email non valido", "Invalid email address", "Adresse e-mail non valide", "Ungültige E-Mail-Adresse",
      "Dirección de correo no válida"}},
    {"errShort",
     {"Almeno %d caratteri", "At least %d characters", "Au moins %d caractères", "Mindestens %d Zeichen",
      "Al menos %d caracteres"}},
    {"errLong",
     {"Al massimo %d caratteri", "At most %d characters", "Au plus %d caractères", "Höchstens %d Zeichen",
      "Como máximo %d caracteres"}},
    {"errFields",
     {"Controlla i campi evidenziati.", "Check the highlighted fields.", "Vérifiez les champs en surbrillance.",
      "Prüfen Sie die markierten Felder.", "Revisa los campos resaltados."}},
    {"errNetwork",
     {"Non riesco a raggiungere il servizio. Controlla la connessione e riprova: quello che hai scritto resta qui.",
      "The service cannot be reached. Check your connection and try again: what you wrote stays here.",
      "Le service est injoignable. Vérifiez votre connexion et réessayez : ce que vous avez écrit reste ici.",
      "Der Dienst ist nicht erreichbar. Prüfen Sie die Verbindung und versuchen Sie es erneut: Ihr Text bleibt hier.",
      "No se puede acceder al servicio. Comprueba la conexión y vuelve a intentarlo: lo que has escrito se queda "
      "aquí."}},
    {"errQuota",
     {"Hai aperto troppe richieste in poco tempo: riprova più tardi.",
      "Too many requests in a short time: please try again later.",
      "Trop de demandes en peu de temps : réessayez plus tard.",
      "Zu viele Anfragen in kurzer Zeit: Bitte versuchen Sie es später erneut.",
      "Demasiadas solicitudes en poco tiempo: vuelve a intentarlo más tarde."}},
    {"errForbidden",
     {"Il servizio di assistenza non è disponibile in questa versione dell’app: aggiornala.",
      "The support service is not available in this version of the app: please update it.",
      "Le service d’assistance n’est pas disponible dans cette version de l’app : mettez-la à jour.",
      "Der Support-Dienst ist in dieser App-Version nicht verfügbar: Bitte aktualisieren Sie die App.",
      "El servicio de soporte no está disponible en esta versión de la app: actualízala."}},
    {"errServer",
     {"Il servizio non ha risposto correttamente. Riprova fra qualche minuto.",
      "The service did not respond correctly. Please try again in a few minutes.",
      "Le service n’a pas répondu correctement. Réessayez dans quelques minutes.",
      "Der Dienst hat nicht korrekt geantwortet. Versuchen Sie es in einigen Minuten erneut.",
      "El servicio no ha respondido correctamente. Vuelve a intentarlo dentro de unos minutos."}},
    {"errNotConfigured",
     {"Il servizio di assistenza non è ancora collegato a questa versione dell’app.",
      "The support service is not yet connected to this version of the app.",
      "Le service d’assistance n’est pas encore relié à cette version de l’app.",
      "Der Support-Dienst ist mit dieser App-Version noch nicht verbunden.",
      "El servicio de soporte aún no está conectado a esta versión de la app."}},
}};

// Kept out of TEXTS because the request types travel separately, as id and label pairs under
// "types". This is the label for the id "tecnica".
const i18n::Texts TECHNICAL = {"Assistenza tecnica", "Technical support", "Assistance technique",
                               "Technischer Support", "Soporte técnico"};
// The label for the id "commerciale", which a URL can preselect through its tipo parameter.
const i18n::Texts SALES = {"Assistenza commerciale", "Sales support", "Assistance commerciale", "Vertrieb",
                           "Soporte comercial"};

// Decides whether the page is told that an MCP trace exists. Every failure counts as no: an
// unknown directory, a missing or inaccessible file, or something of that name that is not a
// regular file. An empty file is also a no, as there would be nothing to attach, so 0 bytes gives
// false and 1 byte gives true. The content itself is not read.
bool trace_has_content() {
  auto dir = mcp::mcp_dir();
  // Has to precede the * below, since an empty result has no path to extend.
  if (!dir) return false;
  // Zero-initialized, though its fields are only looked at once stat has filled them.
  struct stat st {};
  // The && order is needed: the mode and size mean something only after stat has returned 0. The
  // joined path is a temporary, and its c_str() pointer stays valid because stat finishes within
  // the same expression. A symbolic link is followed, so the target's type and size decide.
  return ::stat((*dir / "trace.jsonl").c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Turns an index past the end of the language list into the default and returns any other
// unchanged. With a list of five codes, 0 to 4 pass and 5 becomes the default. Applying it twice
// changes nothing, which lets each public function below check its own argument even when its
// caller already did.
i18n::UiLanguage usable(i18n::UiLanguage lang) {
  return lang < i18n::LANGUAGE_CODES.size() ? lang : i18n::DEFAULT_LANGUAGE;
}

}  // namespace

// Flattens TEXTS to a single language: the result has one string per key and no trace of the other
// translations, so the page needs no language logic for these texts.
Json support_page_texts(i18n::UiLanguage lang) {
  lang = usable(lang);
  // Made an object from the start, so the result has that type whatever the loop adds.
  Json out = Json::object();
  // Keys must be unique in TEXTS. Assigning by key replaces an earlier value, so a repeated key
  // would silently hide the first row. Key and text are turned from views into strings that the
  // JSON can own.
  for (const auto& [key, texts] : TEXTS) out[std::string(key)] = std::string(texts[lang]);
  return out;
}

// For callers without a language of their own: it uses the one current at the time of the call.
// support_page_data uses the other overload, so that the texts, the type labels and the privacy
// address agree on one language.
Json support_page_texts() { return support_page_texts(i18n::current_language()); }

// Collects what the page needs to start. A null app is accepted and only means that no PDF is
// offered; the other fields are filled as usual. Of the URL, only the parameters da and tipo are
// used.
Json support_page_data(platform::Application* app, std::string_view url, i18n::UiLanguage lang) {
  // Repeated here because this function can be called without support_page, and the label lookups
  // below index with lang directly.
  lang = usable(lang);
  // Names where the request was opened from. When absent it becomes an empty string, which is
  // still passed to the document lookup and returned to the page as "source".
  std::string source = query_param(url, "da").value_or("");
  // Only the exact value "commerciale" is taken over; a missing parameter, "Commerciale" or any
  // other word gives "tecnica". The result therefore matches one of the two ids in types, and free
  // text from the URL never becomes a type. Comparing with an optional handles the missing
  // parameter without a separate test, since an empty optional differs from one holding a value.
  std::string tipo = query_param(url, "tipo") == std::optional<std::string>("commerciale") ? "commerciale" : "tecnica";
  // Null means that there is no document to attach, which the page can tell apart from any file
  // name.
  Json pdf_name = nullptr;
  // The lookup takes a reference, so it needs a real application. It gets the source from the URL
  // and decides whether a document can be attached. Only the last path component goes to the page,
  // so /docs/offer.pdf is shown as offer.pdf and the folders are left out. A name that is not
  // UTF-8 is converted with possible loss, because JSON text has to be Unicode.
  if (app)
    if (auto doc = support::support_attachable_document(*app, source))
      pdf_name = util::to_utf8_lossy(doc->filename().string());
  // The ids are fixed words and the same in every language; only the labels are translated. They
  // must stay equal to the two values that tipo can take, or the preselected type would match no
  // entry.
  Json types = Json::array({Json{{"id", "tecnica"}, {"label", std::string(TECHNICAL[lang])}},
                            Json{{"id", "commerciale"}, {"label", std::string(SALES[lang])}}});
  // The keys are the contract with the page's script, so renaming one means changing the template
  // too. "tipo" holds the selected id and "types" the choices. "mcpTrace" is only a yes or no, and
  // neither the trace nor the PDF is embedded.
  return Json{{"mcpTrace", trace_has_content()},
              {"pdfName", pdf_name},
              {"privacyUrl", about::privacy_url(lang)},
              {"senderName", support::remembered_sender_name()},
              {"source", source},
              {"texts", support_page_texts(lang)},
              {"tipo", tipo},
              {"types", types}};
}

// Returns the complete page as a string. The translated texts travel inside the JSON; only the
// language code and the heading are handed to the template separately.
std::string support_page(platform::Application* app, std::string_view url, i18n::UiLanguage lang) {
  // Needed before the direct lookups in LANGUAGE_CODES and TEXTS below, which would otherwise read
  // past the end for an index out of range. The data gets the corrected value too, so the page's
  // language code and its texts cannot differ.
  lang = usable(lang);
  const Json data = support_page_data(app, url, lang);
  // The heading is the first row of TEXTS, escaped because it goes into markup. The data takes
  // another route: it is serialized as JSON and not HTML-escaped here, since entities such as
  // &amp; would then appear inside the strings.
  return fill_data_page(assets::asset("pages/assistenza.html"), i18n::LANGUAGE_CODES[lang],
                        util::html_escape(TEXTS[0].second[lang]), util::dump_json(data));
}

}  // namespace zanfo::pages
