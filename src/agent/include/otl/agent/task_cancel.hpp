#pragma once
// The one-shot cancel signal of a running task and its entry in the host's RunningTasks.
#include <memory>
#include <mutex>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "otl/agent/bridge_host.hpp"

namespace otl::agent {

// Fired at most once, from any thread; awaited by the one run it belongs to. A signal nobody
// fires never completes its wait, so dropping the sender is not a stop.
class TaskCancelSignal {
 public:
  // True when the run still listened and had not been told before.
  bool fire();
  // Completes once fire() was called (at once when it already was).
  asio::awaitable<void> wait();
  // The run has ended: later fires answer false.
  void stop_listening();

 private:
  std::mutex m_;
  bool fired_ = false;
  bool listening_ = true;
  std::shared_ptr<asio::steady_timer> timer_;
};

// A task's place in RunningTasks from its start until its command has ended. Releasing it (or
// dropping it, when the run is abandoned) removes the entry and stops the signal listening.
class RunningTaskRegistration {
 public:
  RunningTaskRegistration(std::shared_ptr<RunningTasks> running, std::string id);
  RunningTaskRegistration(const RunningTaskRegistration&) = delete;
  RunningTaskRegistration& operator=(const RunningTaskRegistration&) = delete;
  ~RunningTaskRegistration() { release(); }

  TaskCancelSignal& signal() { return *signal_; }
  void release();

 private:
  std::shared_ptr<RunningTasks> running_;
  std::string id_;
  std::shared_ptr<TaskCancelSignal> signal_;
};

}  // namespace otl::agent
