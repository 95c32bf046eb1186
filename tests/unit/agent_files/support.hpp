/*
 * Helpers for the agent tests: whole-file reading and writing, and two ready-made task records.
 * One record is filled with awkward text and the other is a plain running task.
 */
#pragma once
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "otl/agent_files/task_record.hpp"

namespace otl::agent::test {

inline std::string read_text(const std::filesystem::path& p) {
  // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
  // not an error.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  // Parent directories are not created, and a failed write is not reported.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string fixture(const std::string& name) { return read_text(std::filesystem::path(OTL_AGENT_FIXTURES) / name); }

// The record that fixtures/meta.json holds.
inline TaskRecord fixture_record() {
  TaskRecord r;
  r.id = "task-1700000000000-12";
  r.host_id = "conn-1700-1";
  r.host = "B\xc3\xbcro-Server \xe2\x98\x83";
  r.command = "printf \"a\tb\" \x01\x1b\\ 'x'\n";
  r.cwd = "/srv/\xc3\xa4pp";
  r.agent = "codex";
  r.timeout_sec = 900;
  r.model = "m1";
  r.sandbox = "read-only";
  r.retry_of = "task-1-1";
  r.status = "failed";
  r.exit_code = -9;
  r.started_at = 1700000000001;
  r.finished_at = 1700000000999;
  r.stdout_path = "/d/tasks/task-1700000000000-12/stdout.log";
  r.stderr_path = "/d/tasks/task-1700000000000-12/stderr.log";
  r.log_path = "/d/tasks/task-1700000000000-12/output.log";
  // The space after `\x1f` is needed: a hex escape takes every hex digit that follows, so it would
  // otherwise swallow the D and E of DEL.
  r.error = "exit\b\f\r\x1f DEL\x7f";
  return r;
}

// A fresh plain command task as create_task_record makes it.
inline TaskRecord plain_record(std::string id = "task-5-1", std::uint64_t started_at = 5) {
  TaskRecord r;
  // The id is moved from here, so the paths below must be built from `r.id`.
  r.id = std::move(id);
  r.host_id = "conn-1";
  r.host = "prod";
  r.command = "uptime";
  r.status = "running";
  r.started_at = started_at;
  r.stdout_path = "/d/tasks/" + r.id + "/stdout.log";
  r.stderr_path = "/d/tasks/" + r.id + "/stderr.log";
  r.log_path = "/d/tasks/" + r.id + "/output.log";
  return r;
}

}  // namespace otl::agent::test
