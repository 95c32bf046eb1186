#pragma once
// Shared by the agent host and agent service tests: the slot reset around each test, a daemon
// left serving stopped, and the file helpers.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "otl/agent_files/bridge_client.hpp"
#include "otl/agent_files/stop_request.hpp"
#include "otl/app/agent_host.hpp"
#include "otl/core/fs.hpp"

namespace agent_host_test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The pid the descriptor names, 0 when there is none.
inline pid_t descriptor_pid(const fs::path& data_dir) {
  auto decoded = otl::agent::decode_endpoint_file(slurp(otl::app::endpoint_file_path(data_dir)));
  return decoded ? static_cast<pid_t>(decoded->pid) : 0;
}

// A process that has ended and been reaped (a zombie still answers kill(pid, 0)).
inline bool process_gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Leaves nothing serving: the in-process host released, a daemon on the directory stopped
// (killed when it does not stop), the slot back to Stopped.
inline void leave_nothing_serving(const fs::path& data_dir) {
  otl::app::stop_in_process_bridge();
  pid_t pid = descriptor_pid(data_dir);
  if (pid > 0 && pid != ::getpid() && otl::app::pid_is_alive(pid)) {
    std::ostringstream ignored;
    if (!otl::agent::request_daemon_stop(data_dir, ignored)) ::kill(pid, SIGKILL);
    eventually([&] { return process_gone(pid) || ::waitpid(pid, nullptr, WNOHANG) == pid; });
  }
  otl::app::write_agent_service_state(otl::app::AgentServiceKind::stopped, std::nullopt);
}

}  // namespace agent_host_test
