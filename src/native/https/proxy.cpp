/*
 * Carries one webview request to the network and reports the outcome on its task handle.
 * proxy_request makes one round per hop: the head handler either notes a redirect or sends the
 * final head, after which the body is streamed. For a redirect the worker thread blocks in
 * announce_redirect until the main thread has decided, then goes round again with the new URL. A
 * finished first-hop answer may be handed to after_network, and offline_fallback is asked only
 * when the first hop fails before any head went out.
 */
#include "native/https/proxy.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "context/url.h"
#include "editor_cache/builder.h"
#include "editor_cache/store.h"
#include "native/https/cookies.h"
#include "rete/redirects.h"
#include "util/log.h"
#include "util/text.h"

namespace zanfo::native::https {

namespace {

std::string doc_debug(const std::optional<std::string>& doc) {
  return doc ? "Some(\"" + *doc + "\")" : "None";
}

// The decision channel of one announced redirect: filled once; a decide
// function dropped uncalled closes it.
struct DecisionSlot {
  // Guards both fields below: the main thread fills them while the worker thread polls.
  std::mutex mu;
  std::optional<RedirectDecision> decision;
  bool closed = false;
};

struct DecisionSender {
  explicit DecisionSender(std::shared_ptr<DecisionSlot> s) : slot(std::move(s)) {}
  // Not copyable, so the destructor, which closes the slot, runs once, when the last closure
  // sharing the sender is gone.
  DecisionSender(const DecisionSender&) = delete;
  std::shared_ptr<DecisionSlot> slot;
  void send(RedirectDecision d) const {
    std::lock_guard l(slot->mu);
    // The first decision stands; later calls change nothing.
    if (!slot->decision) slot->decision = std::move(d);
  }
  ~DecisionSender() {
    std::lock_guard l(slot->mu);
    slot->closed = true;
  }
};

RedirectDecision announce_redirect(const TaskHandle& h, RedirectAnnouncement ann) {
  auto slot = std::make_shared<DecisionSlot>();
  {
    // This inner scope drops the worker's own share of the sender. If it were kept, a callback
    // discarded uncalled would not close the slot, and the loop below would wait until the load is
    // stopped.
    auto sender = std::make_shared<DecisionSender>(slot);
    h.main([task = h.task, id = h.id, ann = std::move(ann), sender]() mutable {
      if (!is_task_registered(task.get(), id)) {
        sender->send({RedirectDecision::Kind::Stopped, {}});
        return;
      }
      task->redirect(ann, [sender, task, id](RedirectDecision d) {
        // Registration is checked again because the load can end between the announcement and the
        // decision. Continue without a URL has nowhere to go and counts as Stopped.
        if (d.kind == RedirectDecision::Kind::Continue && (d.url.empty() || !is_task_registered(task.get(), id)))
          d = {RedirectDecision::Kind::Stopped, {}};
        sender->send(std::move(d));
      });
    });
  }
  for (;;) {
    {
      std::lock_guard l(slot->mu);
      // Looked at before closed: a sender that decides and is then destroyed leaves both set, and
      // the reverse order would lose the decision.
      if (slot->decision) return *slot->decision;
      if (slot->closed) return {RedirectDecision::Kind::Stopped, {}};
    }
    if (h.is_stopped()) return {RedirectDecision::Kind::Stopped, {}};
    // A stopped load does not signal the slot, so both are polled; a decision is noticed within
    // about 15 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
}

// Set-Cookie fields with bytes outside TAB and 0x20 to 0x7E go nowhere.
bool unfit_set_cookie(const std::pair<std::string, std::string>& p) {
  return context::iequals(p.first, "set-cookie") && !util::http::is_visible_ascii(p.second);
}

HeaderList response_headers(const util::http::Head& head) {
  HeaderList out = editor_cache::header_pairs(head.headers);
  std::erase_if(out, [](const auto& p) { return is_unpassed_response_header(p.first) || unfit_set_cookie(p); });
  return out;
}

// The body's length as the upstream announced it, when the body comes as
// it was sent (not encoded).
std::optional<std::size_t> announced_length(const util::http::Head& head) {
  auto lengths = head.values("content-length");
  if (lengths.size() != 1 || head.first("content-encoding") || head.first("transfer-encoding")) return std::nullopt;
  const std::string& v = lengths.front();
  // At most 15 digits keep stoull from overflowing and throwing: 999999999999999 fits easily in 64
  // bits. Signs and blanks are refused too, and repeated Content-Length fields were already turned
  // away above.
  if (v.empty() || v.size() > 15 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return static_cast<std::size_t>(std::stoull(v));
}

HeaderList without_set_cookie(HeaderList headers) {
  std::erase_if(headers, [](const auto& p) { return context::iequals(p.first, "set-cookie"); });
  return headers;
}

}  // namespace

bool is_unforwarded_request_header(std::string_view name) {
  // The conditional fields are left out so that the upstream answers with a full 200 and not a
  // 304, which after_network would not store. Cookie is left out because proxy_request adds the
  // one chosen for the current hop.
  static const char* names[] = {"host",          "connection", "keep-alive",        "transfer-encoding",
                                "content-length", "accept-encoding", "if-match",     "if-none-match",
                                "if-modified-since", "if-unmodified-since", "if-range", "cookie"};
  for (const char* n : names)
    if (context::iequals(name, n)) return true;
  return false;
}

bool is_unpassed_response_header(std::string_view name) {
  // These describe the body as it travelled from the upstream; the webview learns a usable length
  // through send_response instead.
  static const char* names[] = {"content-length", "content-encoding", "transfer-encoding"};
  for (const char* n : names)
    if (context::iequals(name, n)) return true;
  return false;
}

void proxy_request(HookRequest request, const HttpsHook& hook, const TaskHandle& h) {
  // The offline copy's downloads wait for the pages' loads to go quiet.
  struct Counted {
    // Counting by constructor and destructor keeps the two calls paired on each of the many
    // returns below.
    Counted() { editor_cache::PAGE_LOADS().started(); }
    ~Counted() { editor_cache::PAGE_LOADS().ended(); }
  } counted;
  const std::string first_url = request.url;
  // The Cookie header the webview put on the request: it applied its rules
  // (credentials mode, SameSite, Secure, HttpOnly), and nothing is added.
  std::optional<std::string> sent_cookie;
  // Several Cookie fields are joined into one: "a=1" and "b=2" become "a=1; b=2".
  for (const auto& [name, value] : request.headers)
    if (context::iequals(name, "cookie")) sent_cookie = sent_cookie ? *sent_cookie + "; " + value : value;
  int redirects = 0;
  for (;;) {
    // A redirect the core follows itself is a request the webview never saw:
    // its cookies come from the store.
    auto cookie = redirects == 0 ? sent_cookie : cookie_header_for_url(h, request.url);
    if (request.is_main_document)
      util::log_https_fmt("invio {} {} cookie={}", request.method, request.url, cookie.has_value());
    if (!util::http::is_token(request.method)) {
      h.fail_offline();
      return;
    }
    util::http::Request out;
    out.method = request.method;
    out.url = request.url;
    for (const auto& [name, value] : request.headers)
      if (!is_unforwarded_request_header(name)) out.headers.emplace_back(name, value);
    if (cookie) out.headers.emplace_back("Cookie", *cookie);
    out.body = request.body;

    // What the head handler decided.
    std::optional<std::string> redirect_target;
    // Declared inside the loop, so each hop starts with empty results and nothing of a redirect
    // reaches the next answer.
    std::uint16_t status = 0;
    HeaderList redirect_pairs;
    std::vector<std::string> set_cookies;  // of a redirect
    HeaderList final_headers;
    bool collect = false, final_head = false;
    std::string collected;

    util::http::Handlers handlers;
    handlers.stop = [&h] { return h.is_stopped(); };
    handlers.on_head = [&](const util::http::Head& head) {
      status = head.status;
      if (request.is_main_document) util::log_https_fmt("risposta {} {}", status, request.url);
      // Up to 20 redirects are followed (counts 0 to 19). The next one, like a 3xx without a
      // usable Location, is passed on as an ordinary answer.
      if (status >= 300 && status <= 399 && redirects < 20) {
        auto location = head.first("location");
        auto base = context::parse_url(request.url);
        if (location && util::http::is_visible_ascii(*location) && base) {
          if (auto target = context::resolve_url(*base, *location);
              target && rete::is_followable_target(target->text)) {
            redirect_target = target->serialize();
            if (!target->fragment.empty()) *redirect_target += "#" + target->fragment;
            redirect_pairs = editor_cache::header_pairs(head.headers);
            std::erase_if(redirect_pairs, unfit_set_cookie);
            for (auto& v : head.values("set-cookie"))
              if (util::http::is_visible_ascii(v)) set_cookies.push_back(std::move(v));
            return false;  // the redirect's body is not read
          }
        }
      }
      if (status != 200) util::log_https_fmt("<- {} {} {}", status, request.method, request.url);
      final_headers = response_headers(head);
      // The answer to HEAD may announce a length, but no body follows it.
      auto length = request.method == "HEAD" ? std::nullopt : announced_length(head);
      h.send_response(request.url, status, final_headers, length);
      final_head = true;
      // Only a direct GET answered with 200 is collected: after a redirect the body belongs to
      // another address than the one the webview asked for.
      collect = request.method == "GET" && status == 200 && redirects == 0 &&
                (!hook.stores_answer || hook.stores_answer(request));
      // Reserves only within the limit, so a huge announced length does not cause a huge
      // allocation.
      if (collect && length && *length <= COLLECT_LIMIT) collected.reserve(*length);
      return true;
    };
    handlers.on_data = [&](std::string_view chunk) {
      if (collect) {
        if (collected.size() + chunk.size() > COLLECT_LIMIT) {
          collect = false;
          // The swap releases the memory at once, where clear() may keep it. The webview still
          // gets the whole body; only the copy for the hook is given up.
          std::string().swap(collected);
        } else {
          collected.append(chunk);
        }
      }
      h.pass_data(chunk);
      return true;
    };

    // In the test mode no handler runs, so no head is out and the round ends in the same fallback
    // as a real network failure.
    bool offline_test = std::getenv("ZANFO_OFFLINE_TEST") != nullptr;
    std::expected<void, util::http::Error> sent =
        offline_test ? std::unexpected(util::http::Error{util::http::Failure::Network, "offline test"})
                     : hook.client->send(out, handlers);

    // Checked before the result of send, because the head handler cut this exchange short on
    // purpose.
    if (redirect_target) {
      ++redirects;
      const std::string previous = request.url;
      const std::string target = *redirect_target;
      // Comes before the refresh check and the announcement, so both see the method the next hop
      // will use.
      rete::apply_redirect_method_change(request, status);
      if (rete::needs_refresh_page(request, previous, target)) {
        util::log_https_fmt("-> {} {} => {} navigazione nuova", status, previous, target);
        HookResponse page{{{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
                          rete::refresh_page(target), 200};
        // The page stands for the redirect at the same address: the webview
        // stores the cookies the redirect set.
        for (const auto& v : set_cookies) page.headers.emplace_back("Set-Cookie", v);
        h.respond(previous, std::move(page));
        return;
      }
      auto decision = announce_redirect(h, RedirectAnnouncement{previous, status, redirect_pairs, target, request.method});
      util::log_https_fmt("-> {} {} => {} {} main={}", status, previous, target, debug_form(decision),
                          request.is_main_document);
      // The load is over on the webview's side, so nothing more is reported.
      if (decision.kind == RedirectDecision::Kind::Stopped) return;
      // Followed here: the webview never sees this answer, so its cookies
      // go to the store before the next round asks it.
      if (!set_cookies.empty()) store_response_cookies(h, previous, set_cookies);
      // Continue brings the URL to load next; Unsupported goes on to the target worked out from
      // Location.
      request.url = decision.kind == RedirectDecision::Kind::Continue ? decision.url : target;
      continue;
    }

    if (sent) {
      util::log_https_fmt("fine {} {}", status, request.url);
      h.finish();
      // On this thread, once the answer is out: the store itself is queued
      // for the copy's writer.
      if (collect && hook.after_network) {
        request.url = first_url;
        // Set-Cookie is taken out so that a later answer from the copy does not set old cookies
        // again.
        hook.after_network(request, status, without_set_cookie(std::move(final_headers)), std::move(collected));
      }
      return;
    }
    switch (sent.error().kind) {
      case util::http::Failure::Stopped:
        if (final_head) util::log_https_fmt("fermato da WebKit {} {}", status, request.url);
        return;
      case util::http::Failure::Body:
      case util::http::Failure::TooLarge:
        h.fail_offline();
        return;
      case util::http::Failure::Network:
      case util::http::Failure::Refused:
        // Only these two failures go on to the offline copy; the others have returned by now.
        break;
    }
    if (final_head) {
      // The head went out and the body broke off.
      h.fail_offline();
      return;
    }
    // Asked only on the first hop, where the request still has the webview's own address and
    // method.
    if (redirects == 0 && hook.offline_fallback) {
      if (auto answer = hook.offline_fallback(request)) {
        h.respond(request.url, std::move(*answer));
        return;
      }
    }
    util::log_https_fmt("senza rete e senza copia: {} {} doc={}", request.method, request.url,
                        doc_debug(request.main_document_url));
    h.fail_offline();
    return;
  }
}

std::string debug_form(const RedirectDecision& d) {
  switch (d.kind) {
    case RedirectDecision::Kind::Continue: return "Continue(\"" + d.url + "\")";
    case RedirectDecision::Kind::Stopped: return "Stopped";
    case RedirectDecision::Kind::Unsupported: return "Unsupported";
  }
  // Reached only by a value outside the enumeration.
  return "Unsupported";
}

}  // namespace zanfo::native::https
