/*
 * Moves variables whose names look secret out of the process environment into a map guarded by a
 * mutex. A lookup asks the map first and falls back to the environment only while the taking has
 * not been done.
 */
#include "util/environment.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "util/text.h"

extern char** environ;

namespace zanfo::util {

namespace {

struct Taken {
  std::mutex mu;
  bool done = false;
  std::map<std::string, std::string, std::less<>> values;
};

Taken& taken() {
  static Taken t;
  return t;
}

}  // namespace

bool is_secret_variable(std::string_view name) {
  std::string upper;
  for (char c : name) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  auto words = split(upper, '_');
  if (words.empty()) return false;
  // KEY counts only as the last word: API_KEY matches, KEY_FILE does not.
  if (words.back() == "KEY" || words.back() == "KEYS") return true;
  for (const auto& w : words) {
    for (std::string_view part : {"SECRET", "TOKEN", "PASSWORD", "PASSWD", "CREDENTIAL", "APIKEY"})
      if (w.find(part) != std::string::npos) return true;
    // MYSQL_PWD; PWD alone is the working folder.
    if (w == "PWD" && words.size() > 1) return true;
  }
  return false;
}

void take_secret_variables() {
  // Names are gathered first because unsetenv rearranges the array that the loop walks.
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    if (is_secret_variable(entry.substr(0, eq))) names.emplace_back(entry.substr(0, eq));
  }
  Taken& t = taken();
  std::lock_guard l(t.mu);
  for (const auto& n : names) {
    if (const char* v = std::getenv(n.c_str())) t.values[n] = v;
    ::unsetenv(n.c_str());
  }
  t.done = true;
}

std::optional<std::string> secret_variable(std::string_view name) {
  Taken& t = taken();
  {
    std::lock_guard l(t.mu);
    if (auto it = t.values.find(name); it != t.values.end()) return it->second;
    // After the taking, a name not in the map is absent for good, even if the variable is set
    // again later.
    if (t.done) return std::nullopt;
  }
  if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
  return std::nullopt;
}

}  // namespace zanfo::util
