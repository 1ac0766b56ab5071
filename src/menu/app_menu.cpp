/*
 * Describes the application menu bar, installs it for a window and keeps its items in step with
 * that window's state. rebuild_app_menu gathers the windows, recent documents and update state,
 * has build_app_menu describe the bar, installs it and stores its handles in the window's entry.
 * apply_menu_state then sets what menu_item_changes derives from that entry. Item ids tie the
 * parts together: the same string names the table row, the menu item and the rule for its state,
 * so a renamed id must change in all of them.
 */
#include "menu/app_menu.h"

#include <fmt/format.h>

#include <algorithm>

#include "commands/states.h"
#include "menu/states.h"
#include "platform/application.h"
#include "updates/states.h"
#include "util/log.h"
#include "util/text.h"

namespace zanfo::menu {

using i18n::Texts;
using platform::MenuItem;
using platform::StandardItem;

namespace {

// For labels shown without keyboard markers: "&Open File…" becomes "Open File…".
std::string label_of(const Texts& t) { return i18n::strip_mnemonics(i18n::pick(t)); }

// Each row has the id, the label in Italian, English, French, German and Spanish, the accelerator
// (empty for none) and whether the item starts enabled. Rows that start disabled wait for
// menu_item_changes to enable them. The table is built at the first call and never changes, so
// pointers into it stay valid.
const std::vector<ItemRow>& item_rows() {
  static const std::vector<ItemRow> rows = {
      {"help.about",
       {"&Informazioni su Zanfo PDF", "&About Zanfo PDF", "À &propos d'Zanfo PDF", "&Über Zanfo PDF",
        "&Acerca de Zanfo PDF"},
       "", true},
      {"edit.preferences", {"Impostazioni…", "Settings…", "Réglages…", "Einstellungen…", "Ajustes…"}, "CmdOrCtrl+,",
       true},
      {"window.quit",
       {"Esci da Zanfo PDF", "Quit Zanfo PDF", "Quitter Zanfo PDF", "Zanfo PDF beenden", "Salir de Zanfo PDF"},
       "CmdOrCtrl+Q", true},
      {"file.openLocal",
       {"&Apri File…", "&Open File…", "&Ouvrir un fichier…", "Datei &öffnen…", "&Abrir archivo…"}, "CmdOrCtrl+O",
       true},
      {"file.openZanfo",
       {"Apri da Zanf&o…", "Open from &Zanfo…", "Ouvrir depuis Zan&fo…", "Aus &Zanfo öffnen…",
        "Abrir desde &Zanfo…"},
       "", true},
      {"file.openNew",
       {"Apri in &nuova finestra…", "Open in &New Window…", "Ouvrir dans une &nouvelle fenêtre…",
        "In &neuem Fenster öffnen…", "Abrir en una &nueva ventana…"},
       "CmdOrCtrl+Shift+O", true},
      {"file.save", {"&Salva", "&Save", "&Enregistrer", "&Speichern", "&Guardar"}, "CmdOrCtrl+S", false},
      {"file.saveAs",
       {"Sal&va con nome…", "Save &As…", "Enregistrer &sous…", "Speichern &unter…", "Guardar &como…"},
       "CmdOrCtrl+Shift+S", false},
      {"file.print", {"S&tampa…", "&Print…", "&Imprimer…", "&Drucken…", "&Imprimir…"}, "CmdOrCtrl+P", false},
      {"file.close",
       {"&Chiudi documento", "&Close Document", "&Fermer le document", "Dokument s&chließen", "Cerrar &documento"},
       "CmdOrCtrl+W", false},
      {"window.close",
       {"Chiudi &finestra", "Close &Window", "Fer&mer la fenêtre", "&Fenster schließen", "Cerrar &ventana"},
       "CmdOrCtrl+Shift+W", true},
      {"edit.undo", {"&Annulla", "&Undo", "&Annuler", "&Rückgängig", "&Deshacer"}, "CmdOrCtrl+Z", false},
      {"edit.redo", {"&Ripeti", "&Redo", "&Rétablir", "&Wiederholen", "&Rehacer"}, "Cmd+Shift+Z", false},
      {"edit.cut", {"Ta&glia", "Cu&t", "Co&uper", "&Ausschneiden", "Cor&tar"}, "CmdOrCtrl+X", false},
      {"edit.copy", {"&Copia", "&Copy", "&Copier", "&Kopieren", "&Copiar"}, "CmdOrCtrl+C", false},
      {"edit.paste", {"&Incolla", "&Paste", "C&oller", "&Einfügen", "&Pegar"}, "CmdOrCtrl+V", false},
      {"edit.find",
       {"Cerca nel &documento…", "&Find…", "Rechercher dans le &document…", "Im &Dokument suchen…",
        "Buscar en el doc&umento…"},
       "CmdOrCtrl+F", false},
      {"tools.search",
       {"Cerca &strumento…", "&Search Tools…", "Rec&hercher un outil…", "Werkzeug &suchen…",
        "&Buscar herramienta…"},
       "", true},
      {"view.zoomIn", {"Zoom &avanti", "Zoom &In", "Zoom &avant", "&Vergrößern", "&Acercar"}, "CmdOrCtrl+=", false},
      {"view.zoomOut", {"Zoom &indietro", "Zoom &Out", "Zoom a&rrière", "Ver&kleinern", "A&lejar"}, "CmdOrCtrl+-",
       false},
      {"view.fitPage",
       {"Adatta &pagina", "Fit &Page", "Ajuster à la &page", "An &Seite anpassen", "Ajustar a la &página"},
       "CmdOrCtrl+0", false},
      {"view.fitWidth",
       {"Adatta &larghezza", "Fit &Width", "Ajuster à la &largeur", "An &Breite anpassen", "Ajustar al a&ncho"},
       "CmdOrCtrl+9", false},
      {"view.goToPage",
       {"&Vai alla pagina…", "Go to Pag&e…", "All&er à la page…", "&Gehe zu Seite…", "&Ir a la página…"},
       "CmdOrCtrl+G", false},
      // Linux: history moves on Alt and the arrows, as in the browsers.
      {"view.back",
       {"Vista pre&cedente", "Previous &View", "&Vue précédente", "Vorherige &Ansicht", "&Vista anterior"}, "Alt+Left",
       false},
      {"view.forward",
       {"Vista s&uccessiva", "&Next View", "Vue &suivante", "&Nächste Ansicht", "Vista &siguiente"}, "Alt+Right",
       false},
      {"view.toggleLeftPane",
       {"Pannello pa&gine", "Pa&ges Panel", "Panneau des pa&ges", "Seiten&leiste", "Panel de pá&ginas"}, "", true},
      {"view.toggleProperties", {"P&roprietà", "P&roperties", "Pr&opriétés", "&Eigenschaften", "P&ropiedades"}, "",
       true},
      {"window.mcpConsole",
       {"&Console MCP…", "MCP &Console…", "&Console MCP…", "MCP-&Konsole…", "&Consola MCP…"}, "", true},
      {"help.tutorials", TUTORIALS_ITEM, "", true},
      {"help.support.tecnica",
       {"Assistenza &tecnica…", "&Technical Support…", "Assistance &technique…", "&Technischer Support…",
        "Soporte &técnico…"},
       "", true},
      {"help.support.commerciale",
       {"Assistenza &commerciale…", "&Sales Support…", "Assistance &commerciale…", "&Vertrieb kontaktieren…",
        "Soporte &comercial…"},
       "", true},
  };
  return rows;
}

// The two labels of the one "help.update" item; which is shown, and whether the item can be
// chosen, depends on update_available.
constexpr Texts UPDATE_READY = {"&Aggiorna Zanfo (ricarica)", "&Update Zanfo (reload)",
                                "&Mettre à jour Zanfo (recharger)", "Zanfo &aktualisieren (neu laden)",
                                "Act&ualizar Zanfo (recargar)"};
constexpr Texts UP_TO_DATE = {"&Zanfo è aggiornato", "Zanfo is up to &date", "Zanfo est à &jour",
                              "Zanfo ist auf dem &neuesten Stand", "&Zanfo está actualizado"};
// Stands in the recent documents submenu when the list is empty, so that it does not open blank.
constexpr Texts RECENT_NONE = {"(nessuno)", "(none)", "(aucun)", "(keine)", "(ninguno)"};

constexpr Texts FILE_MENU = {"&File", "&File", "&Fichier", "&Datei", "&Archivo"};
constexpr Texts RECENT_MENU = {"&Recenti", "&Recent", "&Récents", "&Zuletzt verwendet", "&Recientes"};
constexpr Texts EDIT_MENU = {"&Modifica", "&Edit", "É&dition", "&Bearbeiten", "&Edición"};
constexpr Texts VIEW_MENU = {"&Visualizza", "&View", "&Affichage", "&Ansicht", "&Ver"};
constexpr Texts TAB_MENU = {"&Scheda", "&Tab", "Ongle&t", "&Registerkarte", "Pes&taña"};
constexpr Texts WINDOW_MENU = {"Fi&nestra", "&Window", "Fe&nêtre", "&Fenster", "Ve&ntana"};
constexpr Texts SERVICES = {"Servizi", "Services", "Services", "Dienste", "Servicios"};
constexpr Texts HIDE = {"Nascondi Zanfo PDF", "Hide Zanfo PDF", "Masquer Zanfo PDF", "Zanfo PDF ausblenden",
                        "Ocultar Zanfo PDF"};
constexpr Texts HIDE_OTHERS = {"Nascondi altre", "Hide Others", "Masquer les autres", "Andere ausblenden",
                               "Ocultar otros"};
constexpr Texts SHOW_ALL = {"Mostra tutte", "Show All", "Tout afficher", "Alle einblenden", "Mostrar todo"};
constexpr Texts MINIMIZE = {"Contrai", "Minimize", "Réduire", "Minimieren", "Minimizar"};
constexpr Texts ZOOM = {"Zoom", "Zoom", "Zoom", "Zoomen", "Zoom"};
constexpr Texts SELECT_ALL = {"Seleziona &tutto", "Select &All", "&Tout sélectionner", "Alles a&uswählen",
                              "Seleccionar t&odo"};

// Items whose labels carry no markers are picked as they stand.
std::string row_label(const ItemRow& row) {
  // These two are excepted by id, so a marker added to their labels would show up in the menu as a
  // plain "&".
  if (row.id == "window.quit" || row.id == "edit.preferences") return std::string(i18n::pick(row.label));
  return label_of(row.label);
}

// The id must be in item_rows or ribbon_tab_items, since the row is used without a null test. The
// enabled state set here is only the starting one for items that build_app_menu tracks.
MenuItem plain_of(std::string_view id) {
  const ItemRow* row = item_row(id);
  return MenuItem::plain(std::string(id), row_label(*row), row->on, row->accel);
}

constexpr std::string_view TITLE_PREFIX = "Zanfo PDF - ";

}  // namespace

// Looks through both tables, the general one first, so an id must be unique across the two. Gives
// null for ids made while building, such as "file.recent.0" or "help.update", which have no row.
const ItemRow* item_row(std::string_view id) {
  for (const auto& r : item_rows())
    if (r.id == id) return &r;
  for (const auto& r : ribbon_tab_items())
    if (r.id == id) return &r;
  return nullptr;
}

// Kept apart from item_rows because build_app_menu turns the whole table into the Tab submenu: the
// order of the rows is the order on screen, and a row added here appears there without further
// code.
const std::vector<ItemRow>& ribbon_tab_items() {
  static const std::vector<ItemRow> rows = {
      {"view.tab.home", {"&Home", "&Home", "&Accueil", "Sta&rt", "&Inicio"}, "CmdOrCtrl+1", true},
      {"view.tab.annota", {"&Annota", "&Annotate", "A&nnoter", "An&merken", "&Anotar"}, "CmdOrCtrl+2", true},
      {"view.tab.pagina", {"&Pagina", "&Page", "&Page", "&Seite", "&Página"}, "CmdOrCtrl+3", true},
      {"view.tab.inserisci", {"&Inserisci", "&Insert", "&Insertion", "Ein&fügen", "I&nsertar"}, "CmdOrCtrl+4", true},
      {"view.tab.sicurezza", {"&Sicurezza", "&Security", "&Sécurité", "Si&cherheit", "&Seguridad"}, "CmdOrCtrl+5",
       true},
      {"view.tab.visualizza", {"&Visualizza", "&View", "A&ffichage", "&Ansicht", "&Vista"}, "CmdOrCtrl+6", true},
      {"view.tab.converti", {"&Converti", "&Convert", "&Convertir", "&Konvertieren", "&Convertir"}, "CmdOrCtrl+7",
       true},
      {"view.tab.anonimizza", {"An&onimizza", "&Redact", "An&onymiser", "An&onymisieren", "An&onimizar"},
       "CmdOrCtrl+8", true},
  };
  return rows;
}

// Tells the ids that open a document, which need a signed-in user but no open document.
// "file.recent.0" counts, while "file.recent.empty" does not, being a placeholder that must stay
// disabled.
bool classify_menu_id(std::string_view id) {
  if (id == "file.openLocal" || id == "file.openZanfo" || id == "file.openNew") return true;
  return id.starts_with("file.recent.") && id != "file.recent.empty";
}

// "Zanfo PDF - a.pdf" becomes "a.pdf". A title with nothing but blanks after the prefix is
// returned whole, so that its window does not get an empty menu item.
std::string strip_title_prefix(const std::string& title) {
  if (title.starts_with(TITLE_PREFIX)) {
    std::string_view rest = std::string_view(title).substr(TITLE_PREFIX.size());
    if (!util::is_blank(rest)) return std::string(rest);
  }
  return title;
}

// The suffix tells a document kept in Zanfo from one of the same name elsewhere.
std::string recent_menu_label(const RecentDocument& doc) {
  if (doc.kind == "zanfo") return fmt::format("{} (Zanfo)", doc.name);
  return doc.name;
}

std::string help_menu_title() { return std::string(i18n::pick(HELP_MENU)); }

// Compares the build this window loaded with the current one. If either is unknown the answer is
// no, so an update is offered only on evidence. Any difference counts, whichever build is newer.
bool update_available(const platform::Application& app, const std::string& label) {
  auto updates = app.state<Updates>();
  if (!updates) return false;
  std::lock_guard l(updates->mu);
  auto loaded = updates->builds.loaded.find(label);
  if (loaded == updates->builds.loaded.end() || !updates->builds.build) return false;
  return loaded->second != *updates->builds.build;
}

// Only describes the bar: nothing is installed and no shared state is read. Besides the bar it
// returns two sets of ids, items whose enabled state may change later and checks whose tick may
// change; an id left out of both keeps the state given here until the next rebuild.
BuiltMenu build_app_menu(const std::string& target, const std::vector<EditorWindowEntry>& windows,
                         const std::vector<RecentDocument>& recents, bool update) {
  BuiltMenu out;
  auto sep = MenuItem::separator;
  // Makes the item and records its id in one step. Using plain_of instead would leave the item out
  // of reach of menu_item_changes.
  auto tracked = [&](std::string_view id) {
    out.items.insert(std::string(id));
    return plain_of(id);
  };

  // Disabled when there is no update, so that it then serves as a status line.
  MenuItem update_item =
      MenuItem::plain("help.update", label_of(update ? UPDATE_READY : UP_TO_DATE), update);
  out.bar.menus.push_back(MenuItem::submenu(
      "Zanfo PDF", {plain_of("help.about"), sep(), update_item, sep(), plain_of("edit.preferences"), sep(),
                    MenuItem::standard_item(StandardItem::Services, std::string(i18n::pick(SERVICES))), sep(),
                    MenuItem::standard_item(StandardItem::Hide, std::string(i18n::pick(HIDE))), sep(),
                    MenuItem::standard_item(StandardItem::HideOthers, std::string(i18n::pick(HIDE_OTHERS))), sep(),
                    MenuItem::standard_item(StandardItem::ShowAll, std::string(i18n::pick(SHOW_ALL))), sep(),
                    plain_of("window.quit")}));

  std::vector<MenuItem> recent_items;
  for (std::size_t i = 0; i < recents.size(); ++i) {
    // The id holds only the position in the list, so the menu must be rebuilt when the list
    // changes: otherwise "file.recent.0" would still show the old first document while the
    // position means another.
    std::string id = fmt::format("file.recent.{}", i);
    out.items.insert(id);
    recent_items.push_back(MenuItem::plain(id, recent_menu_label(recents[i]), true));
  }
  // Not recorded in items, so no later state change can enable it.
  if (recent_items.empty()) recent_items.push_back(MenuItem::plain("file.recent.empty", label_of(RECENT_NONE), false));
  out.bar.menus.push_back(MenuItem::submenu(
      label_of(FILE_MENU),
      {tracked("file.openLocal"), tracked("file.openZanfo"), tracked("file.openNew"),
       MenuItem::submenu(label_of(RECENT_MENU), std::move(recent_items)), sep(), tracked("file.save"),
       tracked("file.saveAs"), sep(), tracked("file.print"), sep(), tracked("file.close"),
       plain_of("window.close")}));

  // Select All is a standard item of the platform and is not tracked; the other entries take their
  // state from the window.
  out.bar.menus.push_back(MenuItem::submenu(
      label_of(EDIT_MENU),
      {tracked("edit.undo"), tracked("edit.redo"), sep(), tracked("edit.cut"), tracked("edit.copy"),
       tracked("edit.paste"), sep(), MenuItem::standard_item(StandardItem::SelectAll, label_of(SELECT_ALL)), sep(),
       tracked("edit.find"), tracked("tools.search")}));

  std::vector<MenuItem> tabs;
  // The tabs are recorded like the rest, but menu_item_changes has no rule for them, so they keep
  // the enabled state of their rows.
  for (const auto& row : ribbon_tab_items()) tabs.push_back(tracked(row.id));
  // Starts enabled and without a tick; the true state of the pane comes with the first
  // apply_menu_state. Only the tick changes later, as the id goes into checks and not into items.
  auto check_of = [&](std::string_view id) {
    out.checks.insert(std::string(id));
    const ItemRow* row = item_row(id);
    return MenuItem::check(std::string(id), label_of(row->label), true, false);
  };
  out.bar.menus.push_back(MenuItem::submenu(
      label_of(VIEW_MENU),
      {MenuItem::submenu(label_of(TAB_MENU), std::move(tabs)), sep(), tracked("view.zoomIn"), tracked("view.zoomOut"),
       sep(), tracked("view.fitPage"), tracked("view.fitWidth"), sep(), tracked("view.goToPage"),
       tracked("view.back"), tracked("view.forward"), sep(), check_of("view.toggleLeftPane"),
       check_of("view.toggleProperties")}));

  std::vector<MenuItem> window_items = {
      plain_of("window.mcpConsole"), sep(),
      MenuItem::standard_item(StandardItem::Minimize, std::string(i18n::pick(MINIMIZE))),
      MenuItem::standard_item(StandardItem::Zoom, std::string(i18n::pick(ZOOM))), sep()};
  // The window this bar is built for carries the tick. These ids are not recorded in checks, so
  // the tick and the titles change only with a rebuild.
  for (const auto& w : windows)
    window_items.push_back(
        MenuItem::check("window.focus." + w.label, strip_title_prefix(w.title), true, w.label == target));
  out.bar.menus.push_back(MenuItem::submenu(label_of(WINDOW_MENU), std::move(window_items)));

  out.bar.menus.push_back(MenuItem::submenu(
      help_menu_title(),
      {plain_of("help.tutorials"), sep(), plain_of("help.support.tecnica"), plain_of("help.support.commerciale")}));
  return out;
}

// The focused editor window wins; failing that the last in the list, so that a bar still has a
// target when no editor window has the focus. Gives none only when there are no editor windows.
std::optional<std::string> menu_target_window(const platform::Application& app) {
  auto list = editor_windows(app);
  for (const auto& entry : list)
    if (auto w = app.get_window(entry.label); w && w->is_focused()) return entry.label;
  if (list.empty()) return std::nullopt;
  return list.back().label;
}

// Works out the wanted state of each recorded item without touching the menu; apply_menu_state
// carries it out. An id that matches no rule yields no change and keeps its state.
std::vector<ItemChange> menu_item_changes(const MenuEntry& entry, const MenuHandles& handles) {
  // Only an explicit signed-out state locks the menu; any other sign-in state counts as signed in.
  const bool signed_in = entry.sign_in != SignIn::SignedOut;
  // An open document counts only while signed in, so signing out disables the document items even
  // if has_doc is still set.
  const bool doc = entry.has_doc && signed_in;
  std::vector<ItemChange> out;
  // The false in the middle marks a change of the enabled state; the ticks below pass true there.
  auto set = [&](const std::string& id, bool v) { out.push_back({id, false, v}); };
  // Items that need nothing more than an open document. Save is absent because it also needs
  // unsaved changes, and undo, redo and the clipboard items because they have flags of their own.
  static const std::set<std::string_view> DOC_ITEMS = {
      "file.saveAs", "file.print",  "file.close",  "edit.find",    "view.goToPage", "view.back",
      "view.forward", "view.zoomIn", "view.zoomOut", "view.fitPage", "view.fitWidth"};
  for (const auto& id : handles.items) {
    if (id == "file.save") {
      set(id, doc && entry.is_dirty);
    } else if (DOC_ITEMS.contains(id)) {
      set(id, doc);
    } else if (id == "edit.undo" || id == "edit.redo" || id == "edit.cut" || id == "edit.copy" ||
               id == "edit.paste") {
      // With the focus in a text field all five are enabled, even without a document, since they
      // then serve the field. Otherwise both an open document and the item's own flag are needed:
      // has_doc with can_copy false leaves Copy disabled.
      bool can = id == "edit.undo"  ? entry.can_undo
                 : id == "edit.redo" ? entry.can_redo
                 : id == "edit.cut"  ? entry.can_cut
                 : id == "edit.copy" ? entry.can_copy
                                     : entry.can_paste;
      set(id, entry.text_focus || (doc && can));
    } else if (classify_menu_id(id)) {
      set(id, signed_in);
    }
  }
  for (const auto& id : handles.checks) {
    // Only PaneMark::On gives a tick; any other mark clears it.
    if (id == "view.toggleLeftPane") out.push_back({id, true, entry.left == PaneMark::On});
    if (id == "view.toggleProperties") out.push_back({id, true, entry.right == PaneMark::On});
  }
  return out;
}

// Pushes the entry's whole state to its menu, not just what differs from last time, so it also
// suits a menu just installed. The first failure ends the loop and is returned; changes made
// before it remain.
std::expected<void, std::string> apply_menu_state(MenuEntry& entry) {
  // The cast is unchecked, so whatever is stored in entry.menu must be a MenuHandles, as
  // rebuild_app_menu stores.
  auto handles = std::static_pointer_cast<MenuHandles>(entry.menu);
  // A window without a menu yet is no error: its state is applied when rebuild_app_menu gives it
  // one.
  if (!handles || !handles->menu) return {};
  for (const auto& change : menu_item_changes(entry, *handles)) {
    auto r = change.check ? handles->menu->set_checked(change.id, change.value)
                          : handles->menu->set_enabled(change.id, change.value);
    if (!r) return r;
  }
  return {};
}

// Replaces the bar of the target window, from gathering the data to applying the state. It gives
// up quietly when there is no window to build for, and at each later step that fails leaves the
// stored handles as they were.
void rebuild_app_menu(platform::Application& app) {
  // One rebuild at a time, so that the handles stored last belong to the
  // menu installed last.
  static std::mutex rebuilding;
  std::lock_guard one(rebuilding);
  auto windows = editor_windows(app);
  std::vector<RecentDocument> recents;
  if (auto r = app.state<Recents>()) {
    // Held just for the copy, so that the list is not locked while the menu is built and
    // installed.
    std::lock_guard l(r->mu);
    recents = r->list;
  }
  auto target = menu_target_window(app);
  // The target is looked up again because the window may have closed since the list was taken.
  if (!target || !app.get_window(*target)) return;
  BuiltMenu built = build_app_menu(*target, windows, recents, update_available(app, *target));
  auto installed = app.set_window_menu(*target, built.bar);
  // The entry is left alone on failure, so its handles still belong to the menu installed before.
  if (!installed) {
    util::log_menu_item_error("assegnazione", installed.error());
    return;
  }
  // The id sets move over from the description and the menu comes from the installation, so that
  // later changes reach the live items and only those recorded for this bar.
  auto handles = std::make_shared<MenuHandles>();
  handles->menu = *installed;
  handles->items = std::move(built.items);
  handles->checks = std::move(built.checks);
  auto menus = app.state<Menus>();
  if (!menus) return;
  // Taken only after the installation, and kept while the state is applied, so the entry cannot
  // change between storing the handles and reading its flags.
  std::lock_guard l(menus->mu);
  // Creates the entry if the window has none. An existing one keeps its flags, which matters here:
  // the new menu starts from the table's defaults, and applying those flags brings back, for
  // example, an enabled Save for a changed document.
  MenuEntry& entry = menus->windows[*target];
  entry.menu = handles;
  (void)apply_menu_state(entry);
}

}  // namespace zanfo::menu
