// The production editor's origin, a build setting. It is a library of its own
// (see CMakeLists.txt), so that a build of the tests can link another one.
#include "rete/editor_address.h"

#ifndef ZANFO_EDITOR_PROD_ORIGIN
#define ZANFO_EDITOR_PROD_ORIGIN "https://editor.zanfopdf.app"
#endif

namespace zanfo::rete {

std::string production_editor_origin() {
  std::string origin = ZANFO_EDITOR_PROD_ORIGIN;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

}  // namespace zanfo::rete
