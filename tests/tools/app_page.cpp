// Prints the app scheme's answer for a URL as the router gives it: the
// status, each header as "Name: value", an empty line, then the body.
//   zanfo_app_page zanfo://localhost/non-raggiungibile
#include <cstdio>
#include <string>

#include "pages/app_scheme.h"
#include "platform/headless/headless.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zanfo_app_page URL\n");
    return 2;
  }
  zanfo::platform::HeadlessApplication app;
  zanfo::platform::SchemeRequest req;
  req.url = argv[1];
  auto res = zanfo::pages::serve_app_page(app, req);
  std::string out = std::to_string(res.status) + "\n";
  for (const auto& [name, value] : res.headers) out += name + ": " + value + "\n";
  out += "\n" + res.body;
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}
