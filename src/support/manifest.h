#pragma once
// The support manifest: the request types the service publishes, and the
// last good copy kept in support-manifest.json.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/application.h"
#include "support/client.h"

namespace zanfo::support {

struct RequestType {
  std::string id;
  std::string label;
  std::optional<std::string> icon;
  bool operator==(const RequestType&) const = default;
};

struct Manifest {
  std::string name;
  std::vector<RequestType> types;
  bool operator==(const Manifest&) const = default;
};

inline constexpr std::string_view MANIFEST_FILE = "support-manifest.json";

// Reads a manifest object (or its array form); the reader's error text when
// it is invalid.
std::expected<Manifest, std::string> parse_manifest(std::string_view text);
// Compact: "name", "types"; per type "id", "label", "icon" only when present.
std::string manifest_json(const Manifest& m);

// The body of support_manifest: the service's manifest (saved as the copy),
// else a usable saved copy, else the failure.
std::expected<Manifest, SupportError> fetch_manifest();

// support_manifest: a blocking job answering the manifest or the error record.
void support_manifest(platform::Application& app, const platform::CommandRequest& req, const platform::Responder& r);

}  // namespace zanfo::support
