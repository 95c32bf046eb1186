#pragma once
// Supervision of the otld process: the probe of the bridge a data directory publishes, the
// spawn of the daemon, the wait for it to publish, and the reaping of the child.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "otl/core/result.hpp"

namespace otl::app {

std::filesystem::path endpoint_file_path(const std::filesystem::path& data_dir);

// `kill(pid, 0)` succeeds, or fails with anything but ESRCH.
bool pid_is_alive(pid_t pid);

// The address of the bridge that answers on the directory's descriptor (canonical text), or
// the refusal text of the first check that fails. Blocking, about 1 s at most; it never writes
// to the connection.
Result<std::string> probe_bridge(const std::filesystem::path& data_dir);

// The exit status in the words of this platform ("exit status: 1", "signal: 9 (SIGKILL)").
std::string exit_status_text(int status);

struct SpawnedDaemon {
  pid_t pid = -1;
};

// Starts `executable --data-dir <dir>` with the data-directory override set to `data_dir`,
// standard input from /dev/null, standard output and error to `log_fd` (which it closes), and
// no other descriptor inherited.
Result<SpawnedDaemon> spawn_daemon(const std::filesystem::path& executable, const std::filesystem::path& data_dir,
                                   int log_fd);

// Waits for the spawned daemon to publish; answers its address or the start failure (the last
// probe's refusal in it). The child is killed and reaped on every failure.
Result<std::string> await_daemon_publish(pid_t pid, const std::filesystem::path& data_dir, std::string last_refusal);

// Waits for the child to end: "exited (<status>)", or "could not be observed (<error>)".
std::string wait_for_child_exit(pid_t child);

}  // namespace otl::app
