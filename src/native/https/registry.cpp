#include "native/https/registry.h"

#include <mutex>
#include <unordered_map>

#include "native/https/proxy.h"
#include "platform/runtime.h"
#include "util/log.h"

namespace zanfo::native::https {

std::atomic<std::uint64_t> NEXT_TASK_ID{1};

namespace {

struct Entry {
  std::uint64_t id;
  std::shared_ptr<std::atomic<bool>> stopped;
};

struct Registry {
  std::mutex mu;
  std::unordered_map<const SchemeTask*, Entry> tasks;
};

Registry& SCHEME_TASKS() {
  static Registry r;
  return r;
}

// A whole answer: its length is known before its head.
void deliver_whole(SchemeTask& t, const std::string& url, HookResponse answer) {
  t.expect_length(answer.body.size());
  t.respond_head(url, answer.status, answer.headers);
  if (!answer.body.empty()) t.data_owned(std::move(answer.body));
  t.finish();
}

}  // namespace

bool is_task_registered(const SchemeTask* task, std::uint64_t id) {
  auto& r = SCHEME_TASKS();
  std::lock_guard l(r.mu);
  auto it = r.tasks.find(task);
  return it != r.tasks.end() && it->second.id == id;
}

void unregister_task(const SchemeTask* task, std::uint64_t id) {
  auto& r = SCHEME_TASKS();
  std::lock_guard l(r.mu);
  auto it = r.tasks.find(task);
  if (it != r.tasks.end() && it->second.id == id) r.tasks.erase(it);
}

void stop_url_scheme_task(const SchemeTask* task) {
  std::shared_ptr<std::atomic<bool>> flag;
  {
    auto& r = SCHEME_TASKS();
    std::lock_guard l(r.mu);
    auto it = r.tasks.find(task);
    if (it == r.tasks.end()) return;
    flag = std::move(it->second.stopped);
    r.tasks.erase(it);
  }
  flag->store(true);
}

bool TaskHandle::is_stopped() const {
  if (stopped->load()) return true;
  if (!task->abandoned()) return false;
  stop_url_scheme_task(task.get());
  return true;
}

void TaskHandle::send_response(std::string url, std::uint16_t status, HeaderList headers,
                               std::optional<std::size_t> length) const {
  main([t = task, id = id, url = std::move(url), status, headers = std::move(headers), length] {
    if (!is_task_registered(t.get(), id)) return;
    if (length) t->expect_length(*length);
    t->respond_head(url, status, headers);
  });
}

void TaskHandle::send_data(std::string chunk) const {
  main([t = task, id = id, chunk = std::move(chunk)]() mutable {
    if (is_task_registered(t.get(), id) && !chunk.empty()) t->data_owned(std::move(chunk));
  });
}

void TaskHandle::pass_data(std::string_view chunk) const {
  if (!jobs_here) return send_data(std::string(chunk));
  main([&] {
    if (is_task_registered(task.get(), id) && !chunk.empty()) task->data(chunk);
  });
}

void TaskHandle::finish() const {
  main([t = task, id = id] {
    if (!is_task_registered(t.get(), id)) return;
    t->finish();
    unregister_task(t.get(), id);
  });
}

void TaskHandle::respond(std::string url, HookResponse answer) const {
  main([t = task, id = id, url = std::move(url), answer = std::move(answer)]() mutable {
    if (!is_task_registered(t.get(), id)) return;
    deliver_whole(*t, url, std::move(answer));
    unregister_task(t.get(), id);
  });
}

void TaskHandle::fail_offline() const {
  main([t = task, id = id] {
    if (!is_task_registered(t.get(), id)) return;
    t->fail_offline();
    unregister_task(t.get(), id);
  });
}

namespace {

std::uint64_t begin_task(MainQueue main, std::shared_ptr<SchemeTask> task, HookRequest request, bool here) {
  std::uint64_t id = NEXT_TASK_ID.fetch_add(1);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  {
    auto& r = SCHEME_TASKS();
    std::lock_guard l(r.mu);
    r.tasks[task.get()] = Entry{id, stopped};
  }
  util::log_https_fmt("{} {} main={}", request.method, request.url, request.is_main_document);
  auto hook = HTTPS_HOOK.get();
  std::optional<HookResponse> answer;
  if (hook && hook->before_network) answer = hook->before_network(request);
  if (answer || !hook) {
    if (answer) deliver_whole(*task, request.url, std::move(*answer));
    else task->fail_offline();
    unregister_task(task.get(), id);
    return id;
  }
  TaskHandle handle{std::move(main), std::move(task), id, std::move(stopped), here};
  if (here) {
    proxy_request(std::move(request), *hook, handle);
    return id;
  }
  auto unserved = handle.task;
  if (!platform::spawn_detached([handle = std::move(handle), request = std::move(request), hook]() mutable {
        proxy_request(std::move(request), *hook, handle);
      })) {
    // No thread for the request: it fails as one without a network.
    unserved->fail_offline();
    unregister_task(unserved.get(), id);
  }
  return id;
}

}  // namespace

std::uint64_t start_url_scheme_task(MainQueue main, std::shared_ptr<SchemeTask> task, HookRequest request) {
  return begin_task(std::move(main), std::move(task), std::move(request), false);
}

std::uint64_t run_url_scheme_task(MainQueue main, std::shared_ptr<SchemeTask> task, HookRequest request) {
  return begin_task(std::move(main), std::move(task), std::move(request), true);
}

}  // namespace zanfo::native::https
