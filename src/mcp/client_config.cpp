/*
 * Adds this program's MCP server entry to an assistant's configuration file and takes it out
 * again. Both ways find the client's row and folder, read the whole file, change it in memory and
 * then replace the file. JSON files are parsed and dumped anew; TOML files are edited line by
 * line, so that the user's other lines stay as written, and are parsed only to check the result.
 * Errors come back as text. client_state reads the same files and changes nothing.
 */
#include "mcp/client_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "context/config.h"
#include "i18n/language.h"
#include "mcp/server/paths.h"
#include "platform/desktop_entry.h"
#include "util/files.h"
#include "util/text.h"
#include "util/utf8.h"

namespace zanfo::mcp::clients {

namespace {

// The row order is the client index, and the switch in mcp_client_config_dir goes by the same
// numbers: moving a row means moving its case too.
const std::array<ClientInfo, CLIENT_COUNT> CLIENTS = {{
    {"claude", "Claude Veverid", "claude_veverid_config.json", Format::Json},
    {"codex", "ChatGPT Codex", "config.toml", Format::Toml},
    {"gemini", "Gemini CLI", "settings.json", Format::Json},
}};

// Earlier entries of this program, replaced on connecting.
constexpr std::array<std::string_view, 3> ALL_SERVER_NAMES = {"zanfo-pdf-locale", "zanfo-pdf", "zanfo-pdf-dev"};
constexpr std::string_view BACKUP_SUFFIX = ".bak-zanfo";
constexpr std::uint64_t GEMINI_TIMEOUT_MS = 600000;

constexpr i18n::Texts MOVE_TO_APPLICATIONS = {
    "Installa Zanfo PDF dal suo pacchetto, riaprilo e riprova: da qui il percorso cambierebbe al prossimo avvio.",
    "Install Zanfo PDF from its package, reopen it and try again: from here the path would change at the next "
    "launch.",
    "Installez Zanfo PDF depuis son paquet, rouvrez-le et réessayez : d’ici le chemin changerait au prochain "
    "lancement.",
    "Installieren Sie Zanfo PDF aus seinem Paket, öffnen Sie es neu und versuchen Sie es erneut: von hier würde "
    "sich der Pfad beim nächsten Start ändern.",
    "Instala Zanfo PDF desde su paquete, vuelve a abrirlo e inténtalo de nuevo: desde aquí la ruta cambiaría en el "
    "próximo inicio."};

constexpr i18n::Texts RESTART_TO_CONNECT = {
    "Zanfo PDF è stato aggiornato o spostato mentre era aperto: chiudilo, riaprilo e riprova.",
    "Zanfo PDF was updated or moved while it was open: quit it, open it again and try again.",
    "Zanfo PDF a été mis à jour ou déplacé pendant qu’il était ouvert : quittez-le, rouvrez-le et réessayez.",
    "Zanfo PDF wurde aktualisiert oder verschoben, während es geöffnet war: Beenden Sie es, öffnen Sie es neu und "
    "versuchen Sie es erneut.",
    "Zanfo PDF se actualizó o se movió mientras estaba abierto: ciérralo, vuelve a abrirlo e inténtalo de nuevo."};

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset, so an empty HOME cannot turn the folders into
  // relative paths.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string file_name_text(const fs::path& path) { return util::to_utf8_lossy(path.filename().native()); }

std::string cannot_write(const fs::path& path, const std::string& reason) {
  return fmt::format("Cannot write \"{}\": {}", server::path_display(path), reason);
}

// A path from a temporary location of the system, which changes at the next
// launch. (A macOS notion; no Linux install path has such a component.)
bool is_translocated(std::string_view command) {
  if (!command.starts_with('/')) return false;
  // Whole components are compared: "/x/AppTranslocation/y" matches, "/x/MyAppTranslocation/y" does
  // not.
  for (const auto& part : util::split(command, '/'))
    if (part == "AppTranslocation") return true;
  return false;
}

// A byte copy of the file as it was before the first change, never replaced.
void make_backup(const fs::path& path) {
  // Nothing is reported from here: when there is no regular file to copy, or a step fails,
  // connect_client goes on without a backup.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  fs::path backup = path;
  // Added to the whole name: config.toml gives config.toml.bak-zanfo.
  backup += BACKUP_SUFFIX;
  struct stat bst;
  // lstat, so that even a dangling link under the backup's name counts as taken. Only a plain "no
  // such file" lets the copy go ahead, which keeps the first backup through later connects.
  if (::lstat(backup.c_str(), &bst) == 0 || errno != ENOENT) return;
  auto bytes = util::read_file(path);
  if (!bytes) return;
  // O_EXCL fails if the name was taken since the check above. The original's permission bits are
  // passed on, less the umask, so the copy of a private file is no more open than the file.
  int fd = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (fd < 0) return;
  bool ok = util::write_all(fd, *bytes);
  if (::close(fd) != 0) ok = false;
  // A partial copy must go: the lstat check would take it for the finished backup from then on.
  if (!ok) ::unlink(backup.c_str());
}

// A TOML text that parsed before must still parse after the change: the line
// rules cannot see a server written as a key of [mcp_servers], and appending
// its table again would leave the client with a file it refuses.
std::expected<void, std::string> keep_toml_valid(const fs::path& path, std::string_view before,
                                                 std::string_view after) {
  try {
    (void)toml::parse(before);
  } catch (const toml::parse_error&) {
    // The file was already invalid before the change, so the change is not held against it.
    return {};
  }
  try {
    (void)toml::parse(after);
  } catch (const toml::parse_error& e) {
    return std::unexpected(fmt::format("{} non valido dopo la modifica: {}", file_name_text(path), e.description()));
  }
  return {};
}

std::expected<void, std::string> write_text(const fs::path& path, std::string_view text) {
  auto r = util::replace_file_strictly(path, text);
  if (!r) return std::unexpected(cannot_write(path, r.error()));
  return {};
}

struct Target {
  // Points into the static CLIENTS array, so it outlives the Target.
  const ClientInfo* client;
  fs::path file;
};

std::expected<Target, std::string> find_target(std::string_view id) {
  auto index = mcp_client_index(id);
  if (!index) return std::unexpected(std::string("assistente sconosciuto"));
  auto dir = mcp_client_config_dir(*index);
  if (!dir) return std::unexpected(fmt::format("{} non trovato", CLIENTS[*index].name));
  return Target{&CLIENTS[*index], *dir / CLIENTS[*index].file};
}

// Connecting passes true: only the older names are erased, and the current entry is then
// overwritten under its key. Disconnecting passes false, and the current name goes too.
void drop_server_members(Json& servers, bool keep_current_name) {
  for (auto name : ALL_SERVER_NAMES)
    if (!(keep_current_name && name == SERVER_NAME)) servers.erase(std::string(name));
}

}  // namespace

const ClientInfo& client_info(std::size_t index) { return CLIENTS.at(index); }

std::optional<std::size_t> mcp_client_index(std::string_view id) {
  for (std::size_t i = 0; i < CLIENTS.size(); ++i)
    if (CLIENTS[i].id == id) return i;
  return std::nullopt;
}

std::optional<fs::path> mcp_client_config_dir(std::size_t index) {
  auto home = env_text("HOME");
  // HOME is needed even for a client whose folder comes from XDG_CONFIG_HOME.
  if (!home || index >= CLIENTS.size()) return std::nullopt;
  fs::path dir;
  switch (index) {
    case 0: {
      // Its configuration folder on Linux: the XDG one.
      auto xdg = env_text("XDG_CONFIG_HOME");
      // Only an absolute XDG_CONFIG_HOME is used: "/cfg" gives /cfg/Claude, while "cfg" falls back
      // to .config/Claude under HOME.
      dir = (xdg && xdg->starts_with('/') ? fs::path(*xdg) : fs::path(*home) / ".config") / "Claude";
      break;
    }
    case 1: dir = fs::path(*home) / ".codex"; break;
    // Only index 2 gets here, as larger ones were turned away above. A fourth client needs a case
    // of its own, or it would share this folder.
    default: dir = fs::path(*home) / ".gemini"; break;
  }
  std::error_code ec;
  // The error code form does not throw: a folder that cannot be examined counts as absent, which
  // client_state shows as NotInstalled.
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::expected<std::string, std::string> mcp_server_command() {
  auto exe = platform::command_executable(std::string(context::BUNDLE_IDENTIFIER) + ".desktop");
  if (!exe) return std::unexpected(std::string(i18n::pick(RESTART_TO_CONNECT)));
  return server::path_display(*exe);
}

Json mcp_server_entry(std::string_view command, bool with_timeout) {
  Json entry = {{"command", std::string(command)}, {"args", Json::array({"--mcp"})}};
  if (with_timeout) entry["timeout"] = GEMINI_TIMEOUT_MS;
  return entry;
}

std::expected<std::string, std::string> read_text_or_empty(const fs::path& path) {
  // Non-blocking, so that a FIFO planted under the name cannot hang the read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return std::unexpected(util::os_error_text(errno));
  }
  struct stat st;
  int err = 0;
  // The open descriptor is examined, not the path, so the file that passes these checks is the one
  // read below.
  if (::fstat(fd, &st) != 0)
    err = errno;
  else if (S_ISDIR(st.st_mode))
    err = EISDIR;
  else if (!S_ISREG(st.st_mode))
    err = EINVAL;
  else if (static_cast<std::uint64_t>(st.st_size) > CONFIG_MAX_BYTES)
    err = EFBIG;
  if (err) {
    ::close(fd);
    return std::unexpected(util::os_error_text(err));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Counted again while reading, because the file may grow after fstat. Exactly 16777216 bytes
    // still pass.
    if (text.size() > CONFIG_MAX_BYTES) {
      err = EFBIG;
      break;
    }
  }
  ::close(fd);
  if (err) return std::unexpected(util::os_error_text(err));
  if (!util::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::expected<Json, std::string> read_client_config(const fs::path& path) {
  auto text = read_text_or_empty(path);
  if (!text) return std::unexpected(text.error());
  if (util::is_blank(*text)) return Json::object();
  try {
    return Json::parse(*text);
  } catch (const Json::exception& e) {
    std::string message = e.what();
    // "[json.exception.parse_error.101] parse error at ...": the library's tag is no help.
    if (message.starts_with("[json.exception.")) {
      auto close = message.find("] ");
      if (close != std::string::npos) message.erase(0, close + 2);
    }
    return std::unexpected(fmt::format("{} non valido: {}", file_name_text(path), message));
  }
}

std::expected<void, std::string> write_client_config(const fs::path& path, const Json& doc) {
  return write_text(path, util::dump_json(doc, 2));
}

bool is_server_toml_section(std::string_view line, std::string_view name) {
  line = util::trim_white_space(line);
  // Both prefixes stop short of the closing bracket, and the next character decides. For
  // zanfo-pdf, "[mcp_servers.zanfo-pdf]" and "[mcp_servers.zanfo-pdf.env]" match, but
  // "[mcp_servers.zanfo-pdf-dev]" does not, since a hyphen follows the name. The size test keeps
  // that look at the next character inside the line.
  const std::string plain = "[mcp_servers." + std::string(name);
  const std::string quoted = "[mcp_servers.\"" + std::string(name) + "\"";
  for (const std::string& prefix : {plain, quoted})
    if (line.starts_with(prefix) && line.size() > prefix.size() &&
        (line[prefix.size()] == '.' || line[prefix.size()] == ']'))
      return true;
  return false;
}

// Walks the lines with one flag: a header of one of our tables turns skipping on, and the next
// line that starts with a bracket decides anew. From the lines a = 1, [mcp_servers.zanfo-pdf],
// command = "x", [b], c = 2 there remain a = 1, [b], c = 2.
std::string remove_server_toml_sections(std::string_view text) {
  // Kept lines keep their own line ending, so that the rest of a file
  // written with CR LF stays byte for byte as it was.
  struct Line {
    // Views into the caller's text or into literals; the output is put together before either can
    // go away.
    std::string_view text, ending;
  };
  std::vector<Line> kept;
  bool skipping = false;
  std::size_t start = 0;
  // With <=, a text that ends in a line feed yields one last empty line, which the trimming of
  // blank lines below drops again.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed is given one here, so a result that is not empty ends with a
    // line ending.
    Line line{text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start), "\n"};
    if (line.text.ends_with('\r')) {
      line.text.remove_suffix(1);
      line.ending = "\r\n";
    }
    if (util::trim_white_space(line.text).starts_with('[')) {
      skipping = false;
      for (auto name : ALL_SERVER_NAMES)
        if (is_server_toml_section(line.text, name)) skipping = true;
      if (!skipping) kept.push_back(line);
    } else if (!skipping) {
      kept.push_back(line);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  while (!kept.empty() && util::is_blank(kept.back().text)) kept.pop_back();
  std::string out;
  for (const auto& line : kept) {
    out += line.text;
    out += line.ending;
  }
  return out;
}

std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7f)
          out += fmt::format("\\u{:04X}", u);
        else
          out += c;
    }
  }
  return out + "\"";
}

std::string server_toml_section(std::string_view command) {
  return "[mcp_servers." + std::string(SERVER_NAME) + "]\ncommand = " + toml_basic_string(command) +
         "\nargs = [\"--mcp\"]\nstartup_timeout_sec = 60\ntool_timeout_sec = 1800\n";
}

std::expected<void, std::string> connect_client(std::string_view id, const ServerCommand& server_command) {
  auto target = find_target(id);
  if (!target) return std::unexpected(target.error());
  // Tested after the target, so an unknown or absent assistant is reported ahead of a missing
  // executable.
  if (!server_command) return std::unexpected(server_command.error());
  const std::string& command = *server_command;
  if (is_translocated(command)) return std::unexpected(std::string(i18n::pick(MOVE_TO_APPLICATIONS)));
  // Comes after the refusals above, which thus leave the folder untouched, and before the file is
  // replaced, as the backup must hold the earlier text.
  make_backup(target->file);
  if (target->client->format == Format::Toml) {
    auto text = read_text_or_empty(target->file);
    if (!text) return std::unexpected(text.error());
    std::string next = remove_server_toml_sections(*text);
    // The kept text already ends with a line ending, so this adds one blank line ahead of our
    // table. An empty file starts with the table itself.
    if (!next.empty()) next += '\n';
    next += server_toml_section(command);
    if (auto ok = keep_toml_valid(target->file, *text, next); !ok) return ok;
    return write_text(target->file, next);
  }
  auto doc = read_client_config(target->file);
  if (!doc) return std::unexpected(doc.error());
  // An array or a plain value has to stop here: indexing it with a string key below would throw.
  if (!doc->is_object()) return std::unexpected(fmt::format("{} non e' un oggetto JSON", file_name_text(target->file)));
  // Indexing creates a missing member as null, which the next line turns into an object.
  Json& servers = (*doc)["mcpServers"];
  if (!servers.is_object()) servers = Json::object();
  drop_server_members(servers, true);
  servers[std::string(SERVER_NAME)] = mcp_server_entry(command, target->client->id == "gemini");
  return write_client_config(target->file, *doc);
}

std::expected<void, std::string> disconnect_client(std::string_view id) {
  auto target = find_target(id);
  if (!target) return std::unexpected(target.error());
  if (target->client->format == Format::Toml) {
    auto text = read_text_or_empty(target->file);
    if (!text) return std::unexpected(text.error());
    std::string next = remove_server_toml_sections(*text);
    if (auto ok = keep_toml_valid(target->file, *text, next); !ok) return ok;
    return write_text(target->file, next);
  }
  auto doc = read_client_config(target->file);
  if (!doc) return std::unexpected(doc.error());
  if (doc->is_object()) {
    // find, not indexing, so that a file without mcpServers does not gain one. Other servers stay,
    // and so does an mcpServers object left empty.
    auto servers = doc->find("mcpServers");
    if (servers != doc->end() && servers->is_object()) drop_server_members(*servers, false);
  }
  return write_client_config(target->file, *doc);
}

// The JSON form for a client set up by hand, so it leaves out the timeout that only the gemini
// entry gets.
std::string config_snippet(std::string_view command) {
  Json snippet = {{"mcpServers", {{std::string(SERVER_NAME), mcp_server_entry(command, false)}}}};
  return util::dump_json(snippet, 2);
}

ClientState client_state(std::size_t index) {
  auto dir = mcp_client_config_dir(index);
  if (!dir) return ClientState::NotInstalled;
  const fs::path file = *dir / CLIENTS.at(index).file;
  if (CLIENTS[index].format == Format::Toml) {
    auto text = read_text_or_empty(file);
    // A file that cannot be read or parsed shows as not connected; the reason comes out when the
    // user tries to connect.
    if (!text) return ClientState::NotConnected;
    // A carriage return left at a line's end does not matter, since the test looks at the start of
    // the line. Only the current name counts: a file with just an older one shows as not
    // connected.
    for (const auto& line : util::split(*text, '\n'))
      if (is_server_toml_section(line, SERVER_NAME)) return ClientState::Connected;
    return ClientState::NotConnected;
  }
  auto doc = read_client_config(file);
  if (!doc || !doc->is_object()) return ClientState::NotConnected;
  auto servers = doc->find("mcpServers");
  if (servers == doc->end() || !servers->is_object()) return ClientState::NotConnected;
  auto entry = servers->find(std::string(SERVER_NAME));
  // The entry only has to be an object; its command is not compared with the present executable.
  return entry != servers->end() && entry->is_object() ? ClientState::Connected : ClientState::NotConnected;
}

}  // namespace zanfo::mcp::clients
