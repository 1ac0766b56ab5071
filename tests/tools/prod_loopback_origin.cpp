// The production editor's origin of the tests' loopback build: the origin
// ZANFO_LOOPBACK_PROD_ORIGIN names at the start (a loopback fixture editor),
// linked in place of the build setting's.
#include <cstdlib>
#include <string>

#include "rete/editor_address.h"

namespace zanfo::rete {

std::string production_editor_origin() {
  const char* named = std::getenv("ZANFO_LOOPBACK_PROD_ORIGIN");
  std::string origin = named && *named ? named : "http://127.0.0.1:4";
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

}  // namespace zanfo::rete
