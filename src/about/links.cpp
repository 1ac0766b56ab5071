/*
 * Maps short keys to web addresses in the chosen language and opens them. about_target_url only
 * builds an address; open_about_target acts on the key, handing the address to the system opener,
 * except that "terms" is first tried as a script inside an editor window. about_open is the
 * command side: it checks the argument, then runs open_about_target in a runtime task and answers
 * through the responder.
 */
#include "about/links.h"

#include <chrono>
#include <memory>

#include "context/url.h"
#include "lib/windows.h"
#include "platform/application.h"
#include "platform/opener.h"
#include "platform/runtime.h"
#include "commands/args.h"
#include "rete/editor_address.h"
#include "util/json.h"

namespace zanfo::about {

namespace {

constexpr std::chrono::seconds TERMS_EVAL_WAIT{10};

// The suite's other products among the About page's modules: key, the path
// segment of its page on the site.
constexpr std::pair<std::string_view, std::string_view> PRODUCTS[] = {
    {"firma", "zanfo-firma/"},
    {"drive", "zanfo-drive/"},
    {"scan", "zanfo-scan/"},
    {"moduli", "zanfo-moduli/"},
};

// privacy_url indexes LANGUAGE_CODES with the result, so a value past its end must become the
// default first.
i18n::UiLanguage checked(i18n::UiLanguage lang) {
  return lang < i18n::LANGUAGE_CODES.size() ? lang : i18n::DEFAULT_LANGUAGE;
}

// An address that does not parse gives an empty host, not an error.
std::string host_of(std::string_view address) {
  auto u = context::parse_url(address);
  return u ? u->host : std::string();
}

}  // namespace

std::string site_base(i18n::UiLanguage lang) {
  return checked(lang) == i18n::IT ? std::string(SITE) : std::string(SITE) + "en/";
}

// Unlike site_base, which sends every other language to "en/", this page has a folder for each
// language code; only Italian sits at the root.
std::string privacy_url(i18n::UiLanguage lang) {
  lang = checked(lang);
  if (lang == i18n::IT) return std::string(SITE) + "zanfo-privacy/";
  return std::string(SITE) + std::string(i18n::LANGUAGE_CODES[lang]) + "/zanfo-privacy/";
}

std::string privacy_url() { return privacy_url(i18n::current_language()); }

std::string terms_url() { return std::string(SITE) + "zanfo-tc"; }

std::string editor_host_name() { return host_of(rete::production_editor_origin()); }
std::string site_host_name() { return host_of(SITE); }

// Keys match exactly, case included. With a non-Italian language "drive" gives SITE + "en/" +
// "zanfo-drive/", while "terms" matches nothing and reaches the final nullopt.
std::optional<std::string> about_target_url(std::string_view target, i18n::UiLanguage lang) {
  lang = checked(lang);
  // The production editor, also when the windows use the development one.
  if (target == "app") return rete::production_editor_root();
  if (target == "site") return site_base(lang);
  if (target == "mcp") return site_base(lang) + "zanfo-mcp/";
  // The page name itself changes with the language, so this key cannot be a PRODUCTS entry, where
  // one segment serves both bases.
  if (target == "pdfa")
    return lang == i18n::IT ? std::string(SITE) + "zanfo-pdf-a-e-pdf-ua/"
                            : std::string(SITE) + "en/zanfo-pdf-a-and-pdf-ua/";
  if (target == "privacy") return privacy_url(lang);
  for (const auto& [key, segment] : PRODUCTS)
    if (target == key) return site_base(lang) + std::string(segment);
  return std::nullopt;
}

std::optional<std::string> about_target_url(std::string_view target) {
  return about_target_url(target, i18n::current_language());
}

std::expected<void, std::string> open_about_target(platform::Application& app, std::string_view target) {
  auto open = [](const std::string& url) -> std::expected<void, std::string> {
    if (auto opened = platform::open_with_system(url); !opened) return std::unexpected(opened.error().text);
    return {};
  };
  if (target != "terms") {
    auto url = about_target_url(target);
    if (!url) return std::unexpected(std::string("destinazione sconosciuta"));
    return open(*url);
  }
  // With no last focused editor window, the last one listed is used. The label may no longer lead
  // to a window, and then the browser opens the terms.
  std::optional<std::string> label = last_focused_editor_window(app);
  if (!label) {
    auto list = editor_windows(app);
    if (!list.empty()) label = list.back().label;
  }
  std::shared_ptr<platform::Window> window = label ? app.get_window(*label) : nullptr;
  if (!window) return open(terms_url());
  // The editor shows the terms in its own dialog; an older one opens them
  // in the browser.
  auto [ran, outcome] = platform::make_reply<std::expected<void, std::string>>();
  // json_quote turns the address into a JavaScript string literal, quotes and escapes included, so
  // it can be joined into the script.
  window->evaluate("(function () { var u = " + util::json_quote(terms_url()) +
               "; var e = window.__ZANFO_EDITOR__; if (e && typeof e.openTermsDialog === 'function') { "
               "e.openTermsDialog(); return; } if (typeof window.__zanfoInvoke === 'function') { try { "
               "var p = window.__zanfoInvoke('open_external', { url: u }); if (p && p.catch) p.catch(function () {}); "
               "} catch (err) {} } })();",
                   std::move(ran));
  // The outcome comes through the main thread: only a task off it waits.
  if (!app.is_main_thread())
    if (auto r = outcome.get_for(TERMS_EVAL_WAIT); r && !*r) return std::unexpected(r->error());
  // A non-null window means label was set, so it can be read here. A script error returned above
  // skips this focus.
  focus_window(app, *label);
  return {};
}

// The task may outlive this call, so it holds copies of the responder and the target; app is held
// by reference and must outlive it.
void about_open(platform::Application& app, const platform::CommandRequest& req, const platform::Responder& r) {
  auto target = commands::string_arg(req, "target");
  if (!target) return r.reject(target.error());
  platform::runtime().spawn([&app, r, target = *target] {
    if (auto done = open_about_target(app, target); !done) return r.reject(done.error());
    r.resolve(nullptr);
  });
}

}  // namespace zanfo::about
