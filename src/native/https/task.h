#pragma once
// The interface between the interception core and the transport that hands
// it the editor webviews' loads. The transport builds a HookRequest per load,
// starts it with start_url_scheme_task and stops it when the webview gives up
// on it; the core answers through the task's methods, always through the
// queue the transport gave (the main thread, unless the transport's task is
// safe on any thread), in answer order: one head, data, then finish or
// fail_offline.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/https/hook.h"

namespace zanfo::native::https {

// Queues a job on the main thread (or runs it, for a transport whose task is
// safe on any thread); false when the loop is gone.
using MainQueue = std::function<bool(std::function<void()>)>;

// A cookie of the webview's store.
struct Cookie {
  std::string name;
  std::string value;
  // A leading "." for a cookie of a domain and its subdomains; the bare host
  // for a host-only cookie.
  std::string domain;
  std::string path = "/";
  std::optional<std::chrono::system_clock::time_point> expires;
  bool secure = false;
  bool http_only = false;
};

// A redirect offered to the webview to follow in place.
struct RedirectAnnouncement {
  std::string previous_url;
  std::uint16_t status = 0;
  HeaderList headers;
  std::string target;
  std::string method;
};

struct RedirectDecision {
  enum class Kind { Continue, Stopped, Unsupported };
  Kind kind = Kind::Unsupported;
  std::string url;  // Continue: the URL the webview goes on with
};

// "Continue(\"url\")", "Stopped", "Unsupported".
std::string debug_form(const RedirectDecision& d);

class SchemeTask {
 public:
  virtual ~SchemeTask() = default;

  // The body's length, when it is known before the head goes out (a whole
  // answer at hand, or an upstream answer passed on as it came); called just
  // before respond_head. A transport may frame the answer with it.
  virtual void expect_length(std::size_t) {}
  virtual void respond_head(const std::string& url, std::uint16_t status, const HeaderList& headers) = 0;
  virtual void data(std::string_view chunk) = 0;
  // A chunk the caller gives up: a transport that keeps chunks takes it
  // without a copy.
  virtual void data_owned(std::string chunk) { data(chunk); }
  virtual void finish() = 0;
  // The load fails as "not connected to the Internet".
  virtual void fail_offline() = 0;
  // The webview gave up on the load, for a transport that learns it only
  // when it looks; asked on the thread running the load, which then stops.
  virtual bool abandoned() { return false; }

  // Offers the redirect to the webview; `decide` is called once, from any
  // thread (dropping it uncalled counts as Stopped). A transport that answers
  // the redirect itself (the 3xx head) decides Stopped. Default: Unsupported,
  // so the core follows the redirect itself.
  virtual void redirect(const RedirectAnnouncement& r, std::function<void(RedirectDecision)> decide) {
    decide(RedirectDecision{RedirectDecision::Kind::Unsupported, {}});
  }

  // The webview's cookie store, for the requests the core makes itself (a
  // redirect it follows): the webview never saw them. `reply` and `done` are
  // called once, from any thread; dropping them uncalled counts as no
  // cookies / stored.
  virtual void all_cookies(std::function<void(std::vector<Cookie>)> reply) { reply({}); }
  virtual void add_cookies(std::vector<Cookie> cookies, std::function<void()> done) { done(); }
};

}  // namespace zanfo::native::https
