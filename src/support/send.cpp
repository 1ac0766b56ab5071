/*
 * Turns the support form's arguments into a ticket on the support service and answers the page
 * with a receipt. support_send reads the arguments on the calling thread and hands the rest to a
 * blocking network task, because the page query and the HTTP request both wait. There the fields
 * are validated, the account's e-mail may replace the typed one, and the ticket is posted. Only
 * after the service has returned a reference and an upload token is the sender saved and are
 * attachments sent, since the attachments need both values. The saved sender file is the state
 * shared with remembered_sender_name.
 */
#include "support/send.h"

#include <fmt/format.h>

#include "commands/args.h"
#include "context/url.h"
#include "lib/settings.h"
#include "platform/runtime.h"
#include "rete/editor_address.h"
#include "support/attachments.h"
#include "support/page_query.h"
#include "util/files.h"
#include "util/strict_json.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zanfo::support {

namespace {

using util::code_point_count;

std::string trimmed(std::string_view s) { return std::string(util::trim_white_space(s)); }

// Both kinds of failure share one shape, so the page can read them alike: failed validation gives
// a null error with a filled field list, and a client or server failure gives an error object with
// an empty list.
Json failure(Json error, const std::vector<FieldError>& fields) {
  Json list = Json::array();
  for (const auto& f : fields) list.push_back(Json{{"field", f.field}, {"code", f.code}, {"limit", f.limit}});
  return Json{{"error", std::move(error)}, {"fields", std::move(list)}};
}

// The round trip through text turns the result of to_json into the Json type that failure() takes.
Json error_json(const SupportError& e) { return Json::parse(util::dump_json(to_json(e))); }

// An editor address that does not parse gives an empty host, so the diagnostics then carry an
// empty "Editor" value and the ticket is still sent.
std::string editor_host() {
  auto url = context::parse_url(rete::EDITOR_URL());
  return url ? url->host : std::string();
}

}  // namespace

// Checks only presence and JSON types and stops at the first problem, unlike validate_request,
// which judges the contents and collects its findings. An empty string therefore passes here and
// is reported there.
std::expected<NewRequest, std::string> read_new_request(const platform::CommandRequest& req) {
  const Json* v = commands::member(req, "request");
  if (!v) return std::unexpected(commands::missing_key(req, "request"));
  auto bad = [&](std::string reason) { return std::unexpected(commands::invalid_args(req, "request", reason)); };
  if (!v->is_object()) return bad(fmt::format("invalid type: {}, expected struct NewRequest", commands::found_type(*v)));
  NewRequest r;
  // The four required strings are tried in this order: an object that lacks both subject and email
  // is refused with "missing field `subject`".
  for (auto [key, slot] : {std::pair{"requestType", &r.requestType}, std::pair{"subject", &r.subject},
                           std::pair{"message", &r.message}, std::pair{"email", &r.email}}) {
    auto it = v->find(key);
    if (it == v->end()) return bad(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return bad(fmt::format("invalid type: {}, expected a string", commands::found_type(*it)));
    *slot = it->get<std::string>();
  }
  // A null name counts as no name; another non-string value is an error.
  if (auto it = v->find("name"); it != v->end() && !it->is_null()) {
    if (!it->is_string()) return bad(fmt::format("invalid type: {}, expected a string", commands::found_type(*it)));
    r.name = it->get<std::string>();
  }
  // A missing or null switch keeps its default of false, so nothing extra is sent unless the page
  // asked for it.
  for (auto [key, slot] : {std::pair{"includeDiagnostics", &r.includeDiagnostics}, std::pair{"includePdf", &r.includePdf},
                           std::pair{"includeLogs", &r.includeLogs}, std::pair{"includeMcpTrace", &r.includeMcpTrace}}) {
    auto it = v->find(key);
    if (it == v->end() || it->is_null()) continue;
    if (!it->is_boolean()) return bad(fmt::format("invalid type: {}, expected a boolean", commands::found_type(*it)));
    *slot = it->get<bool>();
  }
  return r;
}

// Each field adds at most one error, because its checks form one chain, but several fields can
// fail together. Lengths are code points after trimming, so accented letters are not counted by
// their bytes. The subject "  ab " has length 2 and gives too_short with limit 3. The limits
// themselves pass: a message of exactly 20000 is accepted. A limit of 0 means that the code has no
// length to show.
std::vector<FieldError> validate_request(const NewRequest& r) {
  std::vector<FieldError> out;
  if (util::trim_white_space(r.requestType).empty()) out.push_back({"type", "required", 0});
  std::string email = trimmed(r.email);
  if (email.empty()) out.push_back({"email", "required", 0});
  else if (code_point_count(email) > 200) out.push_back({"email", "too_long", 200});
  else if (!is_valid_email(email)) out.push_back({"email", "email", 0});
  // The name is optional, so a missing or blank one passes and only its length can fail.
  if (r.name && code_point_count(util::trim_white_space(*r.name)) > 200) out.push_back({"name", "too_long", 200});
  std::size_t subject = code_point_count(util::trim_white_space(r.subject));
  if (subject == 0) out.push_back({"subject", "required", 0});
  else if (subject < 3) out.push_back({"subject", "too_short", 3});
  else if (subject > 160) out.push_back({"subject", "too_long", 160});
  std::size_t message = code_point_count(util::trim_white_space(r.message));
  if (message == 0) out.push_back({"message", "required", 0});
  else if (message < 10) out.push_back({"message", "too_short", 10});
  else if (message > 20000) out.push_back({"message", "too_long", 20000});
  return out;
}

// A missing confirmationSent reads as false, but one of another type makes the whole answer
// unusable, and send_request then reports a server error.
std::optional<Created> parse_created(std::string_view body) {
  auto v = util::parse_json(body);
  if (!v || !v->is_object()) return std::nullopt;
  auto reference = util::get_string(*v, "reference");
  auto token = util::get_string(*v, "uploadToken");
  if (!reference || !token || reference->empty()) return std::nullopt;
  Created c{std::move(*reference), std::move(*token), false};
  if (auto it = v->find("confirmationSent"); it != v->end()) {
    if (!it->is_boolean()) return std::nullopt;
    c.confirmationSent = it->get<bool>();
  }
  return c;
}

// The address is a parameter of its own because send_request may have replaced the one in the
// form; r.email must not be used here.
Json ticket_json(const NewRequest& r, std::string_view email, const SupportLanguage& lang) {
  Json user{{"email", std::string(email)}};
  // A name of white space only is left out of the ticket, as if none had been given.
  if (r.name)
    if (std::string name = trimmed(*r.name); !name.empty()) user["name"] = name;
  Json ticket{{"type", trimmed(r.requestType)},
              {"subject", trimmed(r.subject)},
              {"message", trimmed(r.message)},
              {"priority", "MEDIUM"},
              {"user", std::move(user)},
              {"context",
               {{"app", "Zanfo PDF Editor " + lang.version},
                {"locale", lang.language},
                {"widget", std::string(WIDGET)},
                {"userAgent", support_user_agent(lang.version)}}}};
  if (r.includeDiagnostics)
    ticket["metadata"] = {{"Versione app", lang.version},
                          {"Sistema", os_description()},
                          {"Lingua app", lang.language},
                          {"Editor", editor_host()}};
  return ticket;
}

// The e-mail must be present as text although only the name is returned: a file without it does
// not count as a remembered sender.
std::string remembered_sender_name() {
  fs::path dir = support_dir();
  if (dir.empty()) return {};
  auto v = read_strict_json(dir / SENDER_FILE);
  if (!v || !v->is_object()) return {};
  auto email = util::strict::unique_member(*v, "email");
  auto name = util::strict::unique_member(*v, "name");
  if (!email || !name || !*email || !*name || !(*email)->as_string()) return {};
  auto text = (*name)->as_string();
  return text && (*name)->is_string() ? std::string(*text) : std::string();
}

namespace {

// Runs on a pool thread, since ask_page blocks while it waits for the window. The error value is
// the object made by failure(), ready for reject_value.
std::expected<OrderedJson, Json> send_request(platform::Application& app, const NewRequest& request,
                                              const std::string& source) {
  // Validation comes first, so an invalid form costs neither a page query nor a request.
  if (auto fields = validate_request(request); !fields.empty()) return std::unexpected(failure(nullptr, fields));
  std::string email = trimmed(request.email);
  // The signed-in account's address wins over the typed one, but only if it is valid. No window,
  // no answer in time or an unusable text leaves the form's address, which has already passed
  // validation.
  if (auto account = ask_page(app, source, "account", ACCOUNT_EMAIL_EXPR))
    if (std::string t = trimmed(*account); is_valid_email(t)) email = t;
  auto lang = support_language();
  Json ticket = ticket_json(request, email, lang);
  auto client = support_client(lang.version);
  if (!client) return std::unexpected(failure(error_json(client.error()), {}));
  auto req = support_request(*client, "POST", "/tickets", lang.language);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = util::dump_json(ticket);
  auto answer = send_support_request(*client, req);
  if (!answer) return std::unexpected(failure(error_json(answer.error()), {}));
  // Only 200 and 201 mean that a ticket was opened; the body of another status is turned into a
  // support error.
  if (answer->status != 200 && answer->status != 201)
    return std::unexpected(failure(error_json(support_error_from_response(answer->status, answer->body)), {}));
  auto created = parse_created(answer->body);
  if (!created) return std::unexpected(failure(error_json(SupportError::server("risposta inattesa")), {}));

  // The sender is remembered only once the ticket exists, with the address really used. The result
  // of the write is dropped on purpose: failing now would report an error for a ticket that has
  // been opened.
  OrderedJson sender{{"email", email}, {"name", request.name ? trimmed(*request.name) : std::string()}};
  if (fs::path dir = support_dir(); !dir.empty()) (void)util::write_settings_json(dir / SENDER_FILE, "support", sender);

  // Attachments go up under the new ticket's reference and token, for the type "tecnica" only.
  // Those refused are listed in the receipt and do not turn the send into a failure; for other
  // types the list stays empty.
  std::vector<std::string> rejected;
  if (request.requestType == "tecnica")
    rejected = attach_files(app, source, {request.includePdf, request.includeLogs, request.includeMcpTrace}, lang,
                            created->reference, created->uploadToken);
  return OrderedJson{{"reference", util::to_utf8_lossy(created->reference)},
                     {"confirmationSent", created->confirmationSent},
                     {"email", email},
                     {"rejected", rejected}};
}

}  // namespace

// Argument errors reject with plain text before a task starts, while later failures reject with
// the JSON object from failure(). The task owns its request and source but holds app by reference,
// so app must outlive it.
void support_send(platform::Application& app, const platform::CommandRequest& req, const platform::Responder& r) {
  auto request = read_new_request(req);
  if (!request) return r.reject(request.error());
  auto source = commands::string_arg(req, "source");
  if (!source) return r.reject(source.error());
  platform::runtime().spawn_blocking(platform::Pool::Network, [&app, request = std::move(*request), source = *source, r] {
    auto receipt = send_request(app, request, source);
    if (!receipt) return r.reject_value(receipt.error());
    r.resolve(std::move(*receipt));
  });
}

}  // namespace zanfo::support
