#include "otl/agent/task_runner.hpp"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "otl/core/clock.hpp"
#include "otl/core/runtime.hpp"
#include "otl/agent_files/params.hpp"

namespace otl::agent {

namespace {

using LogStrand = asio::strand<asio::thread_pool::executor_type>;

// The run's logs live on a strand of the blocking pool: every chunk is written (and its event
// queued) there in arrival order, and the pump never waits for the disk.
struct RunLogs {
  explicit RunLogs(TaskLogs logs) : logs(std::move(logs)) {}
  TaskLogs logs;
  std::optional<std::string> error;  // set by the final flush
};

// Runs f on the strand and resumes the caller on its own executor. A plain function, so the
// hand-off is built before any coroutine sees it.
template <class F>
auto run_on(LogStrand strand, F f) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [strand, f = std::move(f)](auto handler) mutable {
        auto home = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(strand, [f = std::move(f), handler = std::move(handler), home]() mutable {
          f();
          asio::post(home.get_executor(), std::move(handler));
        });
      },
      asio::use_awaitable);
}

void send_error(CommandTaskRun* run, std::string code, std::string message) {
  write_bridge_event(*run->queue, Envelope{run->request_id, event::Error{std::move(code), std::move(message)}});
}

void send_task_event(CommandTaskRun* run, const TaskRecord& record) {
  write_bridge_event(*run->queue, Envelope{run->request_id, event::Task{record}});
}

}  // namespace

asio::awaitable<void> run_command_task(CommandTaskRun* run) {
  auto store = run->store;
  TaskSpec spec = run->spec;
  auto create = [store, spec] { return store->create_task_record(spec); };
  auto created = co_await runtime().run_blocking(std::move(create));
  if (!created) {
    send_error(run, "internal", created.error());
    co_return;
  }
  TaskRecord record = std::move(*created);
  RunningTaskRegistration registration(run->running, record.id);
  send_task_event(run, record);

  auto open_logs = [record] { return open_task_logs(record); };
  auto opened = co_await runtime().run_blocking(std::move(open_logs));
  if (!opened) {
    record.status = std::string(task_status::error);
    record.error = opened.error();
    record.finished_at = now_millis();
    auto save = [store, record] { (void)store->save_task_record(record); };
    co_await runtime().run_blocking(std::move(save));
    send_error(run, "internal", opened.error());
    co_return;
  }

  LogStrand strand = asio::make_strand(runtime().blocking_pool().get_executor());
  auto logs = std::make_shared<RunLogs>(std::move(*opened));
  auto budget = std::make_shared<TaskOutputBudget>();
  TaskOutputSink sink = [strand, logs, budget, queue = run->queue, id = run->request_id](std::string_view bytes,
                                                                                         bool is_stderr) {
    const std::string_view part = budget->take(bytes);
    if (!part.empty()) {
      asio::post(strand, [logs, queue, id, data = std::string(part), is_stderr] {
        write_task_output(logs->logs, data, is_stderr, *queue, id);
      });
    }
    return !budget->limited;
  };
  // Not the client's leaving: a task goes on without its client.
  TaskStopSignal stop = [signal = &registration.signal()] { return signal->wait(); };
  std::string command_line = run->command_line;
  auto exec = run->exec(std::move(command_line), run->time_limit, std::move(sink), std::move(stop));
  auto ran = co_await std::move(exec);
  registration.release();

  auto finish_logs = [logs] {
    logs->error = flush_task_logs(logs->logs);
    logs->logs.out.close();
    logs->logs.err.close();
    logs->logs.combined.close();
  };
  co_await run_on(strand, std::move(finish_logs));

  TaskRunOutcome outcome;
  std::string failure_code;
  if (!ran) {
    // The client and the record read the text without a code of this program's own.
    auto failure = bridge_error_of(ran.error());
    outcome.failure = std::move(failure.message);
    failure_code = std::move(failure.code);
  } else {
    outcome.exit_code = ran->exit_code;
    outcome.signal = ran->signal;
    outcome.timed_out = ran->timed_out;
    outcome.cancelled = ran->cancelled;
    // The budget is the run's own: the sink refused output, whatever the pump reported.
    outcome.output_limited = ran->output_limited || budget->limited;
  }
  settle_task_record(record, outcome, logs->error, now_millis());
  auto save = [store, record] { return store->save_task_record(record); };
  auto saved = co_await runtime().run_blocking(std::move(save));
  if (!saved) {
    send_error(run, "internal", saved.error());
    co_return;
  }
  if (run->audit) {
    auto append = [dir = run->data_dir, entry = task_completion_entry(run->request_entry, record)] {
      append_audit_entry(dir, entry);
    };
    co_await runtime().run_blocking(std::move(append));
  }
  send_task_event(run, record);
  for (auto& envelope : task_final_answer(run->request_id, record, outcome, failure_code))
    write_bridge_event(*run->queue, std::move(envelope));
}

}  // namespace otl::agent
