#pragma once
// The registry of running scheme tasks and the main-thread answer jobs through
// which every answer reaches the webview.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "native/https/task.h"

namespace zanfo::native::https {

// Every started task takes the next id; the first is 1.
extern std::atomic<std::uint64_t> NEXT_TASK_ID;

// One started task, as its jobs carry it.
struct TaskHandle {
  MainQueue main;
  std::shared_ptr<SchemeTask> task;
  std::uint64_t id = 0;
  std::shared_ptr<std::atomic<bool>> stopped;
  // `main` runs each job at once, on the calling thread.
  bool jobs_here = false;

  // The answer jobs: each runs on the main thread and first checks that the
  // task is still registered under this id; otherwise it drops its data.
  void send_response(std::string url, std::uint16_t status, HeaderList headers,
                     std::optional<std::size_t> length = std::nullopt) const;
  void send_data(std::string chunk) const;
  // A chunk in the caller's buffer: copied only for a job that waits.
  void pass_data(std::string_view chunk) const;
  void finish() const;                                   // unregisters
  void respond(std::string url, HookResponse answer) const;  // unregisters
  void fail_offline() const;                             // unregisters
  // Stopped, or abandoned by the webview (which stops it).
  bool is_stopped() const;
};

// Called by the transport for every load, where `main` runs its jobs (the
// main thread, unless the transport's task is safe on any thread). Answers at
// once when before_network does, else starts proxy_request on a thread of its
// own.
// Returns the task's id.
std::uint64_t start_url_scheme_task(MainQueue main, std::shared_ptr<SchemeTask> task, HookRequest request);
// The same, but a load that goes to the network runs on the calling thread,
// which gets it back once the task has ended: for a transport whose task is
// safe on that thread and whose `main` runs jobs at once.
std::uint64_t run_url_scheme_task(MainQueue main, std::shared_ptr<SchemeTask> task, HookRequest request);
// Any thread, called by the transport when the webview gives up on a load.
void stop_url_scheme_task(const SchemeTask* task);

bool is_task_registered(const SchemeTask* task, std::uint64_t id);
void unregister_task(const SchemeTask* task, std::uint64_t id);

}  // namespace zanfo::native::https
