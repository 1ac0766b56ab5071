// Writes this program's entry into an assistant client's configuration file
// (in the HOME of the environment), with the command given instead of this
// tool's own path; and reads a Codex entry back as TOML, as Codex does.
//   zanfo_client_config connect codex /path/to/zanfo-pdf
//   zanfo_client_config codex-entry        prints {"args": [...], "command": ...}
#include <cstdio>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "mcp/client_config.h"
#include "util/json.h"

namespace clients = zanfo::mcp::clients;

int main(int argc, char** argv) {
  const std::string_view verb = argc > 1 ? argv[1] : "";
  if (verb == "connect" && argc == 4) {
    auto r = clients::connect_client(argv[2], argv[3]);
    if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
    return r ? 0 : 1;
  }
  if (verb == "codex-entry" && argc == 2) {
    auto dir = clients::mcp_client_config_dir(1);
    if (!dir) return 1;
    try {
      auto table = toml::parse_file((*dir / "config.toml").string());
      auto entry = table["mcp_servers"][std::string(clients::SERVER_NAME)];
      zanfo::Json out = {{"command", entry["command"].value_or(std::string())}, {"args", zanfo::Json::array()}};
      if (auto* args = entry["args"].as_array())
        for (const auto& a : *args) out["args"].push_back(a.value_or(std::string()));
      std::printf("%s\n", out.dump().c_str());
      return 0;
    } catch (const toml::parse_error& e) {
      std::fprintf(stderr, "%s\n", std::string(e.description()).c_str());
      return 1;
    }
  }
  std::fprintf(stderr, "usage: zanfo_client_config connect CLIENT COMMAND | codex-entry\n");
  return 2;
}
