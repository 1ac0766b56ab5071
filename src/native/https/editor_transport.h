#pragma once
// Gives the application's intercepted (editor) windows the loopback proxy:
// started with the first editor window, never in MCP mode nor for app pages.
#include <memory>
#include <string>

#include "native/https/transport.h"
#include "platform/application.h"

namespace zanfo::native::https {

// The folder of the web-process extension, beside the executable.
std::string web_extensions_dir();

// The proxy of this application, once started (app state).
struct EditorTransport {
  std::shared_ptr<EditorProxy> proxy;
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  ~EditorTransport();
};

// Sets the application's intercept network provider. Nothing starts until
// an editor window asks, and nothing at all without HTTPS_HOOK.
void install_editor_transport(platform::Application& app);

}  // namespace zanfo::native::https
