// A small program on the GTK backend for the e2e tests of the platform layer.
// It reads one JSON command per line on standard input and writes one JSON
// event per line on standard output:
//   in:  {"id":1,"op":"create","options":{...}}  and the other ops below
//   out: {"event":"window","kind":"Resized",...}, {"event":"page_load",...},
//        {"event":"run",...}, {"event":"access",...}, {"event":"call",...},
//        {"event":"report","args":...}, {"event":"done","id":1,...}
// Pages report to it with the command "report"; "denied_*" commands are
// refused by its access check.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/application.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/runtime.h"
#include "util/json.h"

using namespace zanfo;
using namespace zanfo::platform;
namespace fs = std::filesystem;

namespace {

std::mutex out_mu;
// Called from the main thread and from detached threads; the lock keeps each event a whole line,
// and std::endl flushes it so that the reading test sees it at once.
void emit(const Json& j) {
  std::lock_guard l(out_mu);
  std::cout << util::dump_json(j) << std::endl;
}

// Two lower-case digits per byte, so that bodies that are not valid UTF-8 can travel in JSON.
// unhex is the reverse.
std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Takes the digits in pairs and ignores an odd last one: "616" gives "a". The text must be
// hexadecimal, since std::stoi throws on a pair such as "zz".
std::string unhex(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

const char* kind_name(WindowEventKind k) {
  // No default label, so a compiler can warn when a kind is added without a name here.
  switch (k) {
    case WindowEventKind::Moved: return "Moved";
    case WindowEventKind::Resized: return "Resized";
    case WindowEventKind::Focused: return "Focused";
    case WindowEventKind::Unfocused: return "Unfocused";
    case WindowEventKind::CloseRequested: return "CloseRequested";
    case WindowEventKind::Destroyed: return "Destroyed";
    case WindowEventKind::FilesDropped: return "FilesDropped";
    case WindowEventKind::ScaleChanged: return "ScaleChanged";
    case WindowEventKind::WebProcessEnded: return "WebProcessEnded";
  }
  return "?";
}

const char* run_name(RunEventKind k) {
  switch (k) {
    case RunEventKind::Ready: return "Ready";
    case RunEventKind::ExitRequested: return "ExitRequested";
    case RunEventKind::Exit: return "Exit";
    case RunEventKind::Reopen: return "Reopen";
    case RunEventKind::Opened: return "Opened";
  }
  return "?";
}


Json window_json(const Window& w) {
  auto p = w.outer_position(), ip = w.inner_position();
  auto s = w.outer_size(), is = w.inner_size();
  return {{"label", w.label()},           {"title", w.title()},
          {"url", w.url()},               {"visible", w.is_visible()},
          {"focused", w.is_focused()},    {"maximized", w.is_maximized()},
          {"minimized", w.is_minimized()}, {"scale", w.scale_factor()},
          {"outer", {{"x", p.x}, {"y", p.y}, {"width", s.width}, {"height", s.height}}},
          {"inner", {{"x", ip.x}, {"y", ip.y}, {"width", is.width}, {"height", is.height}}}};
}

Json monitor_json(const Monitor& m) {
  return {{"name", m.name},
          {"x", m.position.x},
          {"y", m.position.y},
          {"width", m.size.width},
          {"height", m.size.height},
          {"work", {{"x", m.work_position.x}, {"y", m.work_position.y}, {"width", m.work_size.width}, {"height", m.work_size.height}}},
          {"scale", m.scale}};
}

// Builds the options of a create command; a plain member left out gets the default written here. A
// pair is set only when its first member is present: {"width":500} asks for 500 by 600, while a
// height alone leaves inner_size untouched.
WindowOptions options_of(const Json& o) {
  WindowOptions w;
  w.label = o.value("label", "");
  w.url = o.value("url", "");
  w.title = o.value("title", "");
  if (o.contains("width")) w.inner_size = LogicalSize{o.value("width", 800.0), o.value("height", 600.0)};
  if (o.contains("min_width")) w.min_size = LogicalSize{o.value("min_width", 0.0), o.value("min_height", 0.0)};
  if (o.contains("x")) w.position = LogicalPosition{o.value("x", 0.0), o.value("y", 0.0)};
  w.centered = o.value("centered", false);
  w.resizable = o.value("resizable", true);
  w.visible = o.value("visible", true);
  w.focused = o.value("focused", true);
  w.user_agent = o.value("user_agent", "");
  w.zoom_hotkeys = o.value("zoom_hotkeys", false);
  w.intercept = o.value("intercept", false);
  if (o.contains("init_scripts"))
    for (const auto& s : o["init_scripts"]) w.init_scripts.push_back(s.get<std::string>());
  return w;
}

// The state that the callbacks set up in main share with the commands from standard input. Those
// callbacks hold references to it, so it must outlive the run of the application. mu guards
// keep_open, and prevent_exit is atomic and needs no lock.
struct Probe {
  Application& app;
  fs::path root;
  std::mutex mu;
  std::set<std::string> keep_open;
  std::atomic<bool> prevent_exit{false};

  // Answers a page's command. True means that the name is known here, even when the answer is a
  // refusal, comes later or never comes; false leaves the command unhandled. The call event goes
  // out first, so unknown names are recorded too.
  bool handle(const CommandRequest& req, const Responder& r) {
    emit({{"event", "call"},
          {"name", req.name},
          {"label", req.window_label},
          {"url", req.page_url},
          {"raw", req.is_raw()},
          {"args", req.args}});
    const std::string& n = req.name;
    if (n == "echo") {
      r.resolve(req.args);
    } else if (n == "whoami") {
      r.resolve({{"label", req.window_label}, {"url", req.page_url}});
    } else if (n == "report") {
      emit({{"event", "report"}, {"label", req.window_label}, {"url", req.page_url}, {"args", req.args}});
      r.resolve(nullptr);
    } else if (n == "bytes_info") {
      // The early return is still true: the command is known, and it has been answered with a
      // rejection.
      if (!req.raw_body) {
        r.reject("bytes_info needs a raw body");
        return true;
      }
      r.resolve({{"length", req.raw_body->size()}, {"hex", hex(*req.raw_body)}, {"headers", req.headers}});
    } else if (n == "bytes_back") {
      r.resolve_bytes(unhex(req.args.value("hex", "")));
    } else if (n == "later") {
      // Answered from another thread, after a while.
      int ms = req.args.value("ms", 50);
      Json value = req.args.value("value", Json());
      // The thread gets copies of the responder and the values, because req is only a reference
      // and this call returns long before the answer is given.
      platform::spawn_detached([r, ms, value] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        r.resolve(value);
      });
    } else if (n == "fail") {
      r.reject(req.args.value("text", "failed"));
    } else if (n == "fail_value") {
      r.reject_value(req.args.value("value", Json()));
    } else if (n == "drop") {
      // No answer at all: the layer answers for the dropped responder.
    } else if (n == "twice") {
      r.resolve("first");
      r.resolve("second");
    } else {
      return false;
    }
    return true;
  }

  // Serves the app scheme: the URL is cut down to its path, which then selects a chosen status
  // code, an echo of the request as JSON, or a file below root.
  SchemeResponse scheme(const SchemeRequest& req) {
    std::string path = req.url;
    auto p = path.find("://");
    if (p != std::string::npos) {
      // The search starts after "://", so the slash found is the one that ends the host. For a
      // host followed by /a.js?v=1 this leaves /a.js?v=1, and the cut below makes it /a.js; a URL
      // with no such slash asks for "/".
      auto slash = path.find('/', p + 3);
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    if (auto q = path.find_first_of("?#"); q != std::string::npos) path = path.substr(0, q);
    if (path.starts_with("/status/")) {
      // The prefix is eight characters long, so "/status/404" leaves "404". The rest must start
      // with a number, or std::stoi throws.
      int code = std::stoi(path.substr(8));
      return {code, {{"Content-Type", "text/plain"}, {"X-Probe", "yes"}}, fmt::format("status {}", code)};
    }
    if (path == "/echo") {
      Json j{{"method", req.method}, {"url", req.url}, {"headers", req.headers}, {"body", hex(req.body)},
             {"window_label", req.window_label}};
      return {200, {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", "*"}}, util::dump_json(j)};
    }
    // relative_path drops the leading slash; joining an absolute path would replace root instead
    // of extending it.
    fs::path file = root / fs::path(path).relative_path();
    // Two dots anywhere in the path give 404, even within a file name. So does a directory, which
    // means "/" serves no index page. Percent escapes are not decoded, so the file name must match
    // the path as written.
    if (path.find("..") != std::string::npos || !fs::is_regular_file(file))
      return {404, {{"Content-Type", "text/plain"}}, "not found"};
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string type = "application/octet-stream";
    if (file.extension() == ".html") type = "text/html; charset=utf-8";
    if (file.extension() == ".js") type = "text/javascript";
    return {200, {{"Content-Type", type}}, ss.str()};
  }

  // Runs one command. Most branches fill in done and reach the emit at the end; those whose
  // outcome comes later return early and emit their own copy, so that each id gets one done event.
  void command(const Json& c) {
    std::string op = c.value("op", "");
    Json id = c.value("id", Json());
    std::string label = c.value("label", "");
    // Null both for a command without a label and for a label no window has; the check in the
    // middle of the chain below tells apart the ops that need a window.
    auto w = label.empty() ? nullptr : app.get_window(label);
    Json done{{"event", "done"}, {"id", id}, {"op", op}};
    if (op == "create") {
      auto r = app.create_window(options_of(c.value("options", Json::object())));
      if (r)
        done["ok"] = true;
      else
        done["error"] = r.error();
    } else if (op == "create_from_thread") {
      // create_window off the main thread waits for the main thread.
      auto opts = options_of(c.value("options", Json::object()));
      // opts and done are copied into the thread, as this call's locals are gone by the time it
      // uses them. Waiting for the result here would block the very thread that create_window
      // needs.
      platform::spawn_detached([this, opts, done]() mutable {
        auto r = app.create_window(opts);
        done["ok"] = r.has_value();
        if (!r) done["error"] = r.error();
        emit(done);
      });
      return;
    } else if (op == "monitors") {
      Json list = Json::array();
      for (const auto& m : app.monitors()) list.push_back(monitor_json(m));
      done["monitors"] = list;
      if (auto p = app.primary_monitor()) done["primary"] = monitor_json(*p);
    } else if (op == "windows") {
      Json list = Json::array();
      for (const auto& win : app.windows()) list.push_back(win->label());
      done["windows"] = list;
    } else if (op == "exit") {
      app.exit(c.value("code", 0));
    } else if (op == "prevent_exit") {
      prevent_exit = c.value("on", true);
    } else if (op == "policy") {
      app.set_activation_policy(c.value("accessory", false) ? ActivationPolicy::Accessory : ActivationPolicy::Regular);
    } else if (!w) {
      // The branches below use w without a check, so an op on a window belongs after this one and
      // an op without a window before it. An unknown op without a valid label therefore reports
      // the missing window, not the unknown op.
      done["error"] = fmt::format("no window {}", label);
    } else if (op == "state") {
      done["window"] = window_json(*w);
      if (auto m = w->current_monitor()) done["monitor"] = monitor_json(*m);
    } else if (op == "eval") {
      w->eval(c.value("script", ""));
    } else if (op == "evaluate") {
      // Answers when the evaluation's outcome comes; "gone" destroys the
      // window first.
      if (c.value("gone", false)) w->destroy();
      // The callback owns a copy of done, since it may run after this call has returned; the
      // return below keeps the shared emit from answering first.
      w->evaluate(c.value("script", ""), [done](std::expected<void, std::string> ran) mutable {
        done["ok"] = ran.has_value();
        if (!ran) done["error"] = ran.error();
        emit(done);
      });
      return;
    } else if (op == "eval_from_thread") {
      std::string script = c.value("script", "");
      // Here done is emitted without waiting for the thread, so it confirms only that the thread
      // was started, not that the script ran.
      platform::spawn_detached([w, script] { w->eval(script); });
    } else if (op == "post_raw" || op == "with_secret") {
      // post_raw: a script in the channel's own world, where the handler is;
      // with_secret: a page script. Both with the document's secret where
      // the script says SECRET.
      std::string js = c.value("script", "");
      std::string secret = gtk::ipc_secret(*w);
      // The search goes on after the inserted secret, so the inserted text is never searched again
      // and the loop ends whatever the secret holds.
      for (auto p = js.find("SECRET"); p != std::string::npos; p = js.find("SECRET", p + secret.size()))
        js.replace(p, 6, secret);
      done["secret"] = secret;
      if (op == "post_raw")
        gtk::eval_in_ipc_world(*w, js);
      else
        w->eval(js);
    } else if (op == "navigate") {
      w->navigate(c.value("url", ""));
    } else if (op == "reload") {
      w->reload();
    } else if (op == "show") {
      w->show();
    } else if (op == "hide") {
      w->hide();
    } else if (op == "focus") {
      w->set_focus();
    } else if (op == "close") {
      w->close();
    } else if (op == "destroy") {
      w->destroy();
    } else if (op == "keep_open") {
      // Kept by label, not by window: the entry stays after the window is gone and holds for a
      // later window with the same label, until "on": false removes it.
      std::lock_guard l(mu);
      if (c.value("on", true))
        keep_open.insert(label);
      else
        keep_open.erase(label);
    } else if (op == "set_title") {
      w->set_title(c.value("title", ""));
    } else if (op == "set_size") {
      // The default's type decides how the JSON number is read: 0u gives unsigned sizes, while the
      // plain 0 of set_position gives signed coordinates that may be negative.
      w->set_size({c.value("width", 0u), c.value("height", 0u)});
    } else if (op == "set_position") {
      w->set_position({c.value("x", 0), c.value("y", 0)});
    } else if (op == "drop") {
      gtk::simulate_uri_drop(*w, c.value("uri_list", ""));
    } else {
      done["error"] = fmt::format("unknown op {}", op);
    }
    emit(done);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The first argument is the directory whose files the scheme serves; without it, the current
  // directory.
  fs::path root = argc > 1 ? argv[1] : ".";
  auto made = gtk::make_gtk_application();
  if (!made) {
    std::cerr << "gtk_probe: " << made.error() << std::endl;
    // Exit status 2 means that no application could be made and 3 that its run failed; otherwise
    // the status is the code that run returned.
    return 2;
  }
  // app refers to the object that made owns, and probe refers to app, so all of them stay in main
  // until run has returned.
  Application& app = **made;
  Probe probe{app, root};

  // A returned text refuses the command and nullopt allows it. The event is emitted before the
  // decision, so refused commands show up as well.
  app.set_access_check([](std::string_view key, std::string_view label, std::string_view url) -> std::optional<std::string> {
    emit({{"event", "access"}, {"name", key}, {"label", label}, {"url", url}});
    if (key.starts_with("denied_")) return fmt::format("Command {} not allowed by ACL", key);
    return std::nullopt;
  });
  // With ZANFO_PROBE_TRUSTED (origins separated by blanks), only app-scheme
  // pages and pages of those origins get the call object.
  if (const char* trusted = std::getenv("ZANFO_PROBE_TRUSTED")) {
    // A variable that is set but empty gives no origins, so only app-scheme pages pass; when it is
    // unset, no trust check is installed at all.
    std::vector<std::string> origins;
    std::istringstream words(trusted);
    for (std::string o; words >> o;) origins.push_back(o);
    app.set_page_trust([origins](std::string_view, std::string_view url) {
      if (url.starts_with("zanfo:")) return true;
      // An origin must be the whole URL or be followed by a slash: with a bare prefix test, an
      // origin ending in :80 would also match a page on port 8080. The origins are therefore given
      // without a slash at the end.
      for (const auto& o : origins)
        if (url == o || (url.starts_with(o) && url.size() > o.size() && url[o.size()] == '/')) return true;
      return false;
    });
  }
  app.set_command_handler([&probe](const CommandRequest& req, const Responder& r) { return probe.handle(req, r); });
  app.register_scheme("zanfo", [&probe](const SchemeRequest& req) { return probe.scheme(req); });
  // Intercepted windows go through the proxy that ZANFO_PROBE_PROXY names.
  if (const char* proxy = std::getenv("ZANFO_PROBE_PROXY")) {
    std::string url = proxy;
    // The lambda holds its own copy of the URL, and emits an event whenever it is asked, so a test
    // can see when the network settings are fetched.
    app.set_intercept_network([url]() -> std::optional<InterceptNetwork> {
      emit({{"event", "intercept_network"}, {"proxy", url}});
      return InterceptNetwork{.proxy_url = url,
                              .ignore_hosts = {},
                              .certificates = {},
                              .extensions_dir = {}};
    });
  }
  // The event comes by reference because the answer goes back in it: prevent_close has to be set
  // before this handler returns.
  app.set_window_event_handler([&probe](WindowEvent& ev) {
    Json j{{"event", "window"}, {"kind", kind_name(ev.kind)}, {"label", ev.label}};
    if (ev.kind == WindowEventKind::Moved) j["position"] = {{"x", ev.position.x}, {"y", ev.position.y}};
    if (ev.kind == WindowEventKind::Resized) j["size"] = {{"width", ev.size.width}, {"height", ev.size.height}};
    if (ev.kind == WindowEventKind::FilesDropped) j["paths"] = ev.paths;
    if (ev.kind == WindowEventKind::CloseRequested) {
      std::lock_guard l(probe.mu);
      // Decided by the keep_open commands received so far; a label never named there lets its
      // window close.
      ev.prevent_close = probe.keep_open.count(ev.label) > 0;
      j["prevented"] = ev.prevent_close;
    }
    emit(j);
  });
  app.set_page_load_handler([](const PageLoadEvent& ev) {
    emit({{"event", "page_load"},
          {"label", ev.label},
          {"url", ev.url},
          {"phase", ev.phase == PageLoadPhase::Started ? "started" : "finished"}});
  });
  app.set_run_event_handler([&probe](RunEvent& ev) {
    Json j{{"event", "run"}, {"kind", run_name(ev.kind)}};
    if (ev.code) j["code"] = *ev.code;
    if (ev.kind == RunEventKind::ExitRequested) {
      // Like prevent_close, the answer is written into the event itself, from the flag that the
      // prevent_exit command sets.
      ev.prevent_exit = probe.prevent_exit.load();
      j["prevented"] = ev.prevent_exit;
    }
    emit(j);
  });

  auto code = app.run([&app, &probe] {
    // Reading blocks, so it has its own thread and leaves the main loop free. The end of the input
    // ends only this thread; the program goes on until something else makes it exit.
    platform::spawn_detached([&app, &probe] {
      std::string line;
      while (std::getline(std::cin, line)) {
        auto c = util::parse_json(line);
        if (!c) {
          // A line that does not parse is reported with its text and skipped, so the commands
          // after it still run.
          emit({{"event", "error"}, {"error", "not JSON"}, {"line", line}});
          continue;
        }
        // Commands work on windows, so they are posted to the application instead of being run on
        // the reader thread. The parsed value is copied because c is gone at the next line.
        app.post([&probe, c = *c] { probe.command(c); });
      }
    });
    // An empty expected is success; the reader thread goes on after this setup function has
    // returned.
    return std::expected<void, std::string>{};
  });
  if (!code) {
    std::cerr << "gtk_probe: " << code.error() << std::endl;
    return 3;
  }
  // Shows that run came back to main with this code, which the exit status alone could not tell
  // from a process ended elsewhere.
  emit({{"event", "returned"}, {"code", *code}});
  return *code;
}
