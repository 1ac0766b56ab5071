/*
 * Fetches the request types the service offers and keeps the last fetched manifest on disk for
 * when the service fails. fetch_manifest asks the service first; a good answer is saved and
 * returned, and after a failure the saved copy is tried. Both sources go through parse_manifest, a
 * strict reader that refuses repeated or missing members. manifest_json writes the form used for
 * the file and for the answer to the page, and parse_manifest can read it back.
 */
#include "support/manifest.h"

#include <fmt/format.h>

#include <fstream>

#include "lib/settings.h"
#include "platform/runtime.h"
#include "util/files.h"
#include "util/strict_json.h"

namespace zanfo::support {

namespace strict = util::strict;

namespace {

std::expected<std::string, std::string> text_of(const strict::Value& v, std::string_view field) {
  auto s = v.as_string();
  if (!v.is_string() || !s) return std::unexpected(fmt::format("invalid type for field `{}`, expected a string", field));
  return std::string(*s);
}

// The member values in declaration order, from an object or an array; a
// repeated known member or a missing required one is an error.
std::expected<std::vector<const strict::Value*>, std::string> fields(const strict::Value& v,
                                                                     std::initializer_list<std::string_view> names,
                                                                     std::size_t required, std::string_view what) {
  // Ends up with one entry per name. The pointers lead into v, which must outlive them; only
  // entries from index required on can be null, so callers dereference the earlier ones without a
  // test.
  std::vector<const strict::Value*> out;
  if (v.is_array()) {
    // The array form goes by position: a request type may have two or three items, and with two
    // the icon's entry is filled with null below.
    if (v.items.size() < required || v.items.size() > names.size())
      return std::unexpected(fmt::format("invalid length {}, expected {}", v.items.size(), what));
    for (const auto& item : v.items) out.push_back(&item);
    out.resize(names.size(), nullptr);
    return out;
  }
  if (!v.is_object()) return std::unexpected(fmt::format("invalid type, expected {}", what));
  std::size_t i = 0;
  for (auto name : names) {
    // An error here means the member is repeated; a null pointer means it is absent, which is
    // accepted only after the first required names. Other members of the object are ignored.
    auto m = strict::unique_member(v, name);
    if (!m) return std::unexpected(fmt::format("duplicate field `{}`", name));
    if (!*m && i < required) return std::unexpected(fmt::format("missing field `{}`", name));
    out.push_back(*m);
    ++i;
  }
  return out;
}

std::expected<RequestType, std::string> read_type(const strict::Value& v) {
  auto f = fields(v, {"id", "label", "icon"}, 2, "struct RequestType");
  if (!f) return std::unexpected(f.error());
  RequestType t;
  auto id = text_of(*(*f)[0], "id");
  if (!id) return std::unexpected(id.error());
  auto label = text_of(*(*f)[1], "label");
  if (!label) return std::unexpected(label.error());
  t.id = std::move(*id);
  t.label = std::move(*label);
  // A missing icon and an explicit null both leave it unset, while any other value that is not a
  // string makes the type invalid.
  if (const strict::Value* icon = (*f)[2]; icon && !icon->is_null()) {
    auto text = text_of(*icon, "icon");
    if (!text) return std::unexpected(text.error());
    t.icon = std::move(*text);
  }
  return t;
}

std::optional<Manifest> saved_copy() {
  fs::path dir = support_dir();
  if (dir.empty()) return std::nullopt;
  auto text = read_utf8_file(dir / MANIFEST_FILE);
  if (!text) return std::nullopt;
  auto m = parse_manifest(*text);
  // A copy without a single type counts as no copy, so the caller reports the service's failure
  // instead.
  if (!m || m->types.empty()) return std::nullopt;
  return *m;
}

std::expected<Manifest, SupportError> from_service(const SupportClient& client, const SupportLanguage& lang) {
  auto answer = send_support_request(client, support_request(client, "GET", "/manifest", lang.language));
  if (!answer) return std::unexpected(answer.error());
  // Only 200 carries a manifest; any other status, even another success, becomes an error.
  if (answer->status != 200) return std::unexpected(support_error_from_response(answer->status, answer->body));
  auto m = parse_manifest(answer->body);
  if (!m) return std::unexpected(SupportError::server(m.error()));
  return *m;
}

}  // namespace

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  // The parsed value has to live until the end of the function, since the fields below are
  // pointers into it.
  auto v = strict::parse(text);
  if (!v) return std::unexpected(v.error());
  auto f = fields(*v, {"name", "types"}, 2, "struct Manifest");
  if (!f) return std::unexpected(f.error());
  Manifest m;
  auto name = text_of(*(*f)[0], "name");
  if (!name) return std::unexpected(name.error());
  m.name = std::move(*name);
  const strict::Value& types = *(*f)[1];
  if (!types.is_array()) return std::unexpected("invalid type for field `types`, expected a sequence");
  // One invalid type fails the whole manifest; none is skipped.
  for (const auto& item : types.items) {
    auto t = read_type(item);
    if (!t) return std::unexpected(t.error());
    m.types.push_back(std::move(*t));
  }
  return m;
}

std::string manifest_json(const Manifest& m) {
  OrderedJson types = OrderedJson::array();
  for (const auto& t : m.types) {
    OrderedJson o = {{"id", t.id}, {"label", t.label}};
    if (t.icon) o["icon"] = *t.icon;
    types.push_back(std::move(o));
  }
  return util::dump_json(OrderedJson{{"name", m.name}, {"types", std::move(types)}});
}

std::expected<Manifest, SupportError> fetch_manifest() {
  auto lang = support_language();
  auto client = support_client(lang.version);
  if (!client) return std::unexpected(client.error());
  // The service is asked on every call, so the saved copy never hides a newer manifest.
  auto fetched = from_service(*client, lang);
  if (fetched) {
    // A copy that cannot be written is no failure: the manifest is answered.
    if (fs::path dir = support_dir(); !dir.empty())
      (void)util::write_settings_text(dir / MANIFEST_FILE, "support", manifest_json(*fetched));
    return fetched;
  }
  // Used after any failure of the fetch: no connection, a refusing status or a body that does not
  // parse.
  if (auto copy = saved_copy()) return *copy;
  // Still holds the service's error, which says more than the lack of a copy would.
  return fetched;
}

void support_manifest(platform::Application&, const platform::CommandRequest&, const platform::Responder& r) {
  // The fetch can wait for the network, so it runs on a pool thread. The responder is captured by
  // value because the reference ends with this call.
  platform::runtime().spawn_blocking(platform::Pool::Network, [r] {
    auto m = fetch_manifest();
    if (!m) return r.reject_value(to_json(m.error()));
    // Goes through the text form, so the page gets the same members in the same order as the saved
    // file, with the icon left out when unset.
    r.resolve(OrderedJson::parse(manifest_json(*m)));
  });
}

}  // namespace zanfo::support
