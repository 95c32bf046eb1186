#pragma once
// The one shape of the agent commands' asynchronous bodies: a blocking job given the agent data
// directory.
#include <exception>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "otl/app/app.hpp"
#include "otl/app/commands.hpp"

namespace otl::app {

// Runs `job` (given the data directory) on the blocking pool; a job that did not complete
// answers code `agent` with `unexpected` and the runtime's description.
template <class Job>
asio::awaitable<Reply> run_agent_job(Job job, std::string unexpected) {
  auto data_dir = resolve_agent_data_dir();
  if (!data_dir) co_return reply(Result<void>(err(data_dir.error())));
  auto dir = std::move(*data_dir);
  auto run_job = [job = std::move(job), dir] { return job(dir); };
  std::string failure;
  try {
    auto answer = co_await runtime().run_blocking(std::move(run_job));
    co_return reply(std::move(answer));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return Reply(make_command_error("agent", unexpected + failure));
}

}  // namespace otl::app
