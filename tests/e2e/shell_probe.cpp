// The desktop program as zanfo-pdf runs it, with a control channel for the
// e2e tests of the shell core. One command per line on standard input:
//   open      open_editor_window without a document
//   windows   the editor windows with their outer geometry and queued
//             document, and the last focused one
//   quit      quit_app
// One JSON event per line on standard output: {"event":"ready"},
// {"event":"opened","ok":...,"label"|"error":...}, {"event":"windows","list":[...]},
// {"event":"exit","code":N}.
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "context/context.h"
#include "lib/documents.h"
#include "lib/editor_windows.h"
#include "lib/launch_args.h"
#include "lib/states.h"
#include "lib/run.h"
#include "lib/windows.h"
#include "platform/application.h"
#include "platform/runtime.h"
#include "platform/single_instance.h"
#include "util/json.h"

using namespace zanfo;

namespace {

std::mutex out_mu;
void emit(const Json& j) {
  std::lock_guard l(out_mu);
  std::cout << util::dump_json(j) << std::endl;
}

Json window_list(platform::Application& app) {
  Json list = Json::array();
  for (const auto& e : editor_windows(app)) {
    auto w = app.get_window(e.label);
    if (!w) continue;
    auto p = w->outer_position();
    auto s = w->outer_size();
    Json doc;
    if (auto docs = app.state<Documents>())
      if (auto path = window_doc(*docs, e.label).open_path) doc = *path;
    list.push_back({{"label", e.label}, {"title", e.title}, {"url", w->url()}, {"x", p.x}, {"y", p.y},
                    {"width", s.width}, {"height", s.height}, {"maximized", w->is_maximized()}, {"document", doc}});
  }
  return list;
}

void control(platform::Application& app) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "open") {
      app.post([&app] {
        auto r = open_editor_window(app, std::nullopt);
        emit(r ? Json{{"event", "opened"}, {"ok", true}, {"label", *r}}
               : Json{{"event", "opened"}, {"ok", false}, {"error", r.error()}});
      });
    } else if (line == "windows") {
      app.post([&app] {
        auto focused = last_focused_editor_window(app);
        emit({{"event", "windows"}, {"list", window_list(app)}, {"last_focused", focused ? Json(*focused) : Json()}});
      });
    } else if (line == "quit") {
      app.post([&app] { quit_app(app); });
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::expected<context::Context, std::string>> ctx;
  auto started = platform::run_on_thread_with_stack(8u * 1024 * 1024, [&ctx] { ctx = context::generate_context(); });
  if (!started || !ctx || !*ctx) {
    std::cerr << "shell probe: no context\n";
    return 2;
  }
  // As zanfo-pdf does: a later launch goes to this process.
  auto args = process_args(argc, argv);
  auto instance = claim_single_instance(args);
  if (instance.handed) return 0;
  auto app = platform::make_application();
  if (!app) {
    std::cerr << "shell probe: " << app.error() << "\n";
    return 2;
  }
  platform::Application& a = **app;
  serve_later_launches(a, instance);
  auto setup = prepare_run(a, **ctx, args);
  auto code = a.run([&a, setup] {
    auto r = setup();
    emit({{"event", "ready"}, {"ok", bool(r)}});
    if (r) platform::spawn_detached([&a] { control(a); });
    return r;
  });
  if (instance.listener) instance.listener->release();
  emit({{"event", "exit"}, {"code", code ? *code : -1}});
  std::cout.flush();
  std::_Exit(code ? *code : 1);
}
