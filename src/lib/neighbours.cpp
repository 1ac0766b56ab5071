/*
 * Holds the one shared Neighbours, built on the first call.
 */
#include "lib/neighbours.h"

namespace zanfo {

Neighbours& neighbours() {
  static Neighbours n;
  return n;
}

}  // namespace zanfo
