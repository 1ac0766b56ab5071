#pragma once
// Installs the product services (About, news, tutorials, update check) in
// the shell core's hooks of the desktop mode.

namespace zanfo {
struct Hooks;
namespace about {

void install_product_services(Hooks& hooks);

}  // namespace about
}  // namespace zanfo
