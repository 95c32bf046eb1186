/*
 * Follows a task's output from an arriving chunk to the final answer a client receives. Tests that
 * need real files build a Task, whose store makes the directory and its empty logs, and then open
 * those logs through the record's paths. The writer and the reader both push encoded events into
 * Lines, which decodes them so that the tests can compare typed values. The settling tests then
 * turn a run's outcome, together with a log error if there is one, into the record's final state,
 * and from that into the audit line and the closing events.
 */
#include "otl/agent_files/task_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "otl/agent_files/task_store.hpp"
#include "otl/core/text.hpp"
#include "otl/test/support.hpp"
#include "support.hpp"

namespace otl::agent {
namespace {

namespace fs = std::filesystem;
using otl::test::support::TempDir;
using test::read_text;
using test::write_text;

// Plays the client's connection: it turns each pushed line back into an envelope, so a line the
// decoder refuses fails the test that pushed it. A test sets unsent itself to imitate a client
// that is slow to read.
struct Lines final : EventQueue {
  std::vector<Envelope> events;
  std::size_t unsent = 0;
  std::size_t unsent_bytes() override { return unsent; }
  void push_line(std::string line) override {
    auto e = decode_bridge_envelope(line);
    // A failed ASSERT returns from push_line only. The bad line is not stored and the calling test
    // runs on, so the later checks on the number of events matter too.
    ASSERT_TRUE(e) << e.error();
    events.push_back(std::move(*e));
  }
};

// Gives the raw bytes of an output event. Another kind of event yields a text that matches no
// expected output, so a comparison fails with a readable message.
std::string bytes_of(const Envelope& e) {
  if (auto* out = std::get_if<event::Stdout>(&e.event)) return base64_decode(out->data).value();
  if (auto* err_event = std::get_if<event::Stderr>(&e.event)) return base64_decode(err_event->data).value();
  return "(not output)";
}

// A fresh task directory from the store, as a run finds it.
struct Task {
  // The order of the members matters: store is initialised from dir.path(), and the constructor
  // body then uses store to fill record.
  TempDir dir;
  FileTaskStore store{dir.path() / "tasks"};
  TaskRecord record;
  Task() {
    TaskSpec spec;
    spec.host_id = "conn-1";
    spec.host = "prod";
    spec.command = "make";
    // value() throws if the record could not be created, so no test goes on with empty log paths.
    record = store.create_task_record(spec).value();
  }
};

TEST(TaskLog, OutputGoesToItsStreamAndToTheCombinedLogWhichReadersSeeAtOnce) {
  Task t;
  auto logs = open_task_logs(t.record);
  ASSERT_TRUE(logs) << logs.error();
  Lines q;
  write_task_output(*logs, "out-1\n", false, q, "r1");
  // The length is given because the chunk ends in a NUL byte, which a plain C string would lose.
  // With 6 bytes before it and 6 after it, the combined log comes to 6 + 5 + 6 = 17 bytes.
  write_task_output(*logs, std::string("err\xff\x00", 5), true, q, "r1");
  write_task_output(*logs, "out-2\n", false, q, "r1");

  // output.log is written out after every chunk; the stream logs keep their buffer until the end.
  EXPECT_EQ(read_text(t.record.log_path), std::string("out-1\nerr\xff\x00out-2\n", 17));
  EXPECT_EQ(read_text(t.record.stdout_path), "");
  // The flush moves the buffered bytes into the two stream logs. An empty result means that no log
  // has failed.
  EXPECT_EQ(flush_task_logs(*logs), std::nullopt);
  EXPECT_EQ(read_text(t.record.stdout_path), "out-1\nout-2\n");
  EXPECT_EQ(read_text(t.record.stderr_path), std::string("err\xff\x00", 5));

  // Each write makes one event, in call order across both streams, so a client can rebuild the
  // order in which the output arrived.
  ASSERT_EQ(q.events.size(), 3u);
  EXPECT_EQ(q.events[0].id, "r1");
  EXPECT_TRUE(std::holds_alternative<event::Stdout>(q.events[0].event));
  EXPECT_TRUE(std::holds_alternative<event::Stderr>(q.events[1].event));
  EXPECT_EQ(bytes_of(q.events[1]), std::string("err\xff\x00", 5));
  EXPECT_EQ(bytes_of(q.events[2]), "out-2\n");
}

TEST(TaskLog, OpeningNeverCreatesALog) {
  Task t;
  // The store has already made all three logs, so one is removed to reach the failure. If opening
  // made a new file instead, the loss of a log would go unnoticed.
  fs::remove(t.record.stderr_path);
  auto logs = open_task_logs(t.record);
  ASSERT_FALSE(logs);
  // rfind with position 0 tests for a prefix. The system's own error text follows it and is left
  // open here.
  EXPECT_EQ(logs.error().rfind("Could not open the task log " + t.record.stderr_path + ": ", 0), 0u) << logs.error();
  EXPECT_FALSE(fs::exists(t.record.stderr_path));
}

TEST(TaskLog, AFailingLogKeepsItsFirstErrorAndTheOthersAndTheEventsGoOn) {
  Task t;
  auto out = open_task_log(t.record.stdout_path).value();
  auto err_log = open_task_log(t.record.stderr_path).value();
  // /dev/full opens like an ordinary file but refuses written data with a "no space" error, so the
  // log fails on writing and not on opening.
  auto full = open_task_log("/dev/full");
  ASSERT_TRUE(full) << full.error();
  // The full device takes the third place, the combined log. That log is flushed after every
  // chunk, so the very first byte already brings the failure out, and as a flush error.
  TaskLogs logs{std::move(out), std::move(err_log), std::move(*full)};
  Lines q;
  write_task_output(logs, "a", false, q, "r");
  ASSERT_TRUE(logs.combined.error());
  EXPECT_EQ(logs.combined.error()->rfind("Could not flush the task log /dev/full: ", 0), 0u) << *logs.combined.error();
  // A copy is kept, so that the check after the second write compares against the text as it was
  // before that write.
  const auto first = *logs.combined.error();
  write_task_output(logs, std::string(10000, 'b'), false, q, "r");
  EXPECT_EQ(logs.combined.error(), first);
  EXPECT_EQ(q.events.size(), 2u);
  // The flush reports the combined log's error although the two stream logs flush without trouble.
  // The stdout log still ends up whole, with 1 + 10000 bytes.
  EXPECT_EQ(flush_task_logs(logs), first);
  EXPECT_EQ(read_text(t.record.stdout_path), "a" + std::string(10000, 'b'));

  // A chunk larger than the buffer is written at once, and its failure is a write failure.
  auto direct = open_task_log("/dev/full").value();
  // A chunk of exactly kTaskLogBuffer bytes already goes straight to the file, so append itself
  // sets the error and no flush is needed to see it.
  direct.append(std::string(kTaskLogBuffer, 'c'));
  ASSERT_TRUE(direct.error());
  EXPECT_EQ(direct.error()->rfind("Could not write the task log /dev/full: ", 0), 0u) << *direct.error();
}

TEST(TaskLog, TheCapRefusesTheWholeChunkThatWouldPassIt) {
  auto log = open_task_log("/dev/null").value();
  // Writing to /dev/null reaches the cap without filling a disk. One byte short of the cap and
  // then one more land exactly on it, which is still allowed; the next byte is refused and
  // written() stays where it was.
  log.append(std::string(kTaskLogCap - 1, 'x'));
  EXPECT_FALSE(log.error());
  log.append("y");
  EXPECT_FALSE(log.error());
  EXPECT_EQ(log.written(), kTaskLogCap);
  log.append("z");
  EXPECT_EQ(log.error(), "Task log /dev/null reached its 64 MiB limit; no further output was written");
  EXPECT_EQ(log.written(), kTaskLogCap);
  // flush hands the error over once and clears it, so the second call returns nothing. A caller
  // has to keep the result of the first call.
  EXPECT_EQ(log.flush(), "Task log /dev/null reached its 64 MiB limit; no further output was written");
  EXPECT_EQ(log.flush(), std::nullopt);
}

TEST(TaskLog, BudgetTakesWhatFitsAndMarksTheRun) {
  // 4 + 6 bytes use up the 10 exactly, and that alone does not mark the run. Only the next byte,
  // which gets nothing, sets limited.
  TaskOutputBudget budget{10};
  EXPECT_EQ(budget.take("abcd"), "abcd");
  EXPECT_EQ(budget.take("efghij"), "efghij");
  EXPECT_FALSE(budget.limited);
  EXPECT_EQ(budget.take("k"), "");
  EXPECT_TRUE(budget.limited);
  // Unlike the log's cap, the budget cuts a chunk that crosses the limit: 3 of the 6 bytes are let
  // through and the run is marked.
  TaskOutputBudget crossing{3};
  EXPECT_EQ(crossing.take("abcdef"), "abc");
  EXPECT_TRUE(crossing.limited);
  // The default is 64 MiB: 64 * 1024 * 1024 = 67,108,864 bytes.
  EXPECT_EQ(TaskOutputBudget{}.left, 67'108'864u);
}

TEST(TaskLog, TheOutcomeSettlesTheRecordByTheFirstRuleThatApplies) {
  struct Case {
    const char* name;
    TaskRunOutcome outcome;
    std::optional<std::string> log_error;
    std::string status;
    std::optional<std::int32_t> code;
    std::optional<std::string> signal;
    std::optional<std::string> error;
  };
  const std::string limit = "Task output exceeded the 64 MiB agent limit; the remote command was stopped";
  // Several rows carry rival facts to show which rule wins. A failure beats an exit code of 3 and
  // a log error, and a cancellation beats both an exit code of 0 and a log error. Only a log error
  // keeps the code and signal beside the status "error"; the output limit and a time-out both drop
  // a code of 0.
  const std::vector<Case> cases = {
      {"failure", {.failure = "SSH connection not found", .exit_code = 3}, "log", "error", {}, {}, "SSH connection not found"},
      {"cancelled", {.cancelled = true, .exit_code = 0}, "log", "cancelled", {}, {}, {}},
      {"log error keeps the run's result", {.exit_code = 2, .signal = "TERM"}, "log", "error", 2, "TERM", "log"},
      {"output budget", {.output_limited = true, .exit_code = 0}, {}, "error", {}, {}, limit},
      {"time-out drops the code", {.timed_out = true, .exit_code = 0}, {}, "timeout", {}, {}, {}},
      {"exit 0", {.exit_code = 0}, {}, "succeeded", 0, {}, {}},
      {"exit 1", {.exit_code = 1}, {}, "failed", 1, {}, {}},
      {"signal", {.signal = "KILL"}, {}, "failed", {}, "KILL", {}},
      {"no exit report", {}, {}, "failed", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a fresh record, so no field set by an earlier row can make a later one
    // pass.
    TaskRecord r = test::plain_record();
    settle_task_record(r, c.outcome, c.log_error, 1234);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.finished_at, 1234u);
  }
}

TEST(TaskLog, CompletionLineAndFinalAnswer) {
  AuditEntry request = new_audit_entry("task.run", "otl-1");
  audit_set_host(request, "conn-1");
  audit_set_command_digest(request, "make");

  TaskRecord r = test::plain_record();
  settle_task_record(r, {.cancelled = true}, std::nullopt, 1);
  auto line = task_completion_entry(request, r);
  EXPECT_EQ(line.phase, "completion");
  EXPECT_EQ(line.reason, "cancelled");
  EXPECT_EQ(line.task, r.id);
  EXPECT_EQ(line.exit_code, std::nullopt);
  EXPECT_EQ(line.timed_out, false);
  // The request entry was given the command's digest, but the completion line does not carry the
  // length over. The task id ties the line to its record.
  EXPECT_EQ(line.command_len, std::nullopt);

  TaskRunOutcome timed{.timed_out = true, .exit_code = 7};
  // The same record is settled again and again in this test, so each call has to replace what the
  // one before it left, here the cancelled status.
  settle_task_record(r, timed, std::nullopt, 1);
  line = task_completion_entry(request, r);
  // A time-out still counts as "completed" in the reason; only the timed_out flag tells it apart
  // from an ordinary end.
  EXPECT_EQ(line.reason, "completed");
  EXPECT_EQ(line.timed_out, true);
  // The record keeps no code for a time-out; the exit event still reports what the server sent.
  EXPECT_EQ(line.exit_code, std::nullopt);
  EXPECT_EQ(task_final_answer("otl-1", r, timed, ""),
            (std::vector<Envelope>{{"otl-1", event::Exit{7, std::nullopt, true, false}}}));

  TaskRunOutcome limited{.output_limited = true};
  settle_task_record(r, limited, std::nullopt, 1);
  const std::string limit = "Task output exceeded the 64 MiB agent limit; the remote command was stopped";
  // Nothing may follow the error, which ends the answer, so the notice naming the task goes first.
  // The error repeats the text without the task id.
  EXPECT_EQ(task_final_answer("otl-1", r, limited, ""),
            (std::vector<Envelope>{{"otl-1", event::Notice{"Task " + r.id + ": " + limit}},
                                   {"otl-1", event::Error{"output_limit", limit}}}));

  // The outcome is still limited, but the log error wins: it replaces the text in both events and
  // turns the code from "output_limit" into "internal".
  settle_task_record(r, limited, "Could not write the task log x: disk full", 1);
  EXPECT_EQ(task_final_answer("otl-1", r, limited, ""),
            (std::vector<Envelope>{{"otl-1", event::Notice{"Task " + r.id + ": Could not write the task log x: disk full"}},
                                   {"otl-1", event::Error{"internal", "Could not write the task log x: disk full"}}}));

  TaskRunOutcome failed{.failure = "SSH connection not found"};
  settle_task_record(r, failed, std::nullopt, 1);
  // A run that failed gets a single error and no notice. Its code is the last argument, which the
  // other cases leave empty.
  EXPECT_EQ(task_final_answer("otl-1", r, failed, "not_found"),
            (std::vector<Envelope>{{"otl-1", event::Error{"not_found", "SSH connection not found"}}}));
}

TEST(TaskLog, StreamingReadsInChunksFromWhereTheLastPassStopped) {
  TempDir dir;
  const auto path = dir / "output.log";
  std::string text;
  // The pattern repeats every 251 bytes, which does not divide the chunk size of 32768, so a chunk
  // that is repeated or swapped changes the joined text. It also contains NUL and non-ASCII bytes.
  for (int i = 0; i < 70000; ++i) text += static_cast<char>(i * 7 % 251);
  write_text(path, text);
  // One descriptor serves all the passes. Its file offset is what remembers how far the last pass
  // read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<char> buffer(kTaskLogChunk);
  Lines q;
  // This only asks whether the pass succeeded; the bool inside the result tells a finished pass
  // from a paused one. 70000 bytes make three events: 32768, 32768 and 4464.
  ASSERT_TRUE(stream_task_log(fd, buffer, q, "r"));
  ASSERT_EQ(q.events.size(), 3u);
  EXPECT_EQ(bytes_of(q.events[0]).size(), 32768u);
  EXPECT_EQ(bytes_of(q.events[1]).size(), 32768u);
  EXPECT_EQ(bytes_of(q.events[0]) + bytes_of(q.events[1]) + bytes_of(q.events[2]), text);

  ASSERT_TRUE(stream_task_log(fd, buffer, q, "r"));
  EXPECT_EQ(q.events.size(), 3u);  // nothing new, nothing sent
  {
    // The inner block closes the stream, which puts the bytes into the file before the next pass
    // reads it.
    std::ofstream more(path, std::ios::app | std::ios::binary);
    more << "tail";
  }
  ASSERT_TRUE(stream_task_log(fd, buffer, q, "r"));
  ASSERT_EQ(q.events.size(), 4u);
  EXPECT_EQ(bytes_of(q.events[3]), "tail");

  // A client with a backlog pauses the reader before its next read; it goes on from there.
  {
    std::ofstream more(path, std::ios::app | std::ios::binary);
    more << "more";
  }
  // One byte over the backlog limit is enough to pause. The pass then succeeds with false and
  // reads nothing, so "more" is still waiting when the backlog is gone.
  q.unsent = kTaskLogBacklog + 1;
  auto paused = stream_task_log(fd, buffer, q, "r");
  ASSERT_TRUE(paused);
  EXPECT_FALSE(*paused);
  EXPECT_EQ(q.events.size(), 4u);
  q.unsent = 0;
  auto resumed = stream_task_log(fd, buffer, q, "r");
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(*resumed);
  ASSERT_EQ(q.events.size(), 5u);
  EXPECT_EQ(bytes_of(q.events[4]), "more");
  ::close(fd);

  // Reading from a descriptor opened only for writing fails with EBADF, a dependable way to reach
  // the read error.
  const int unreadable = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  auto failed = stream_task_log(unreadable, buffer, q, "r");
  ::close(unreadable);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace otl::agent
