// agent_service_status, agent_service_start, agent_service_stop, and the agent host's start-up
// and exit hooks.
#include <exception>

#include "otl/app/agent_host.hpp"
#include "otl/app/agent_service.hpp"
#include "otl/app/app.hpp"
#include "otl/app/commands.hpp"

namespace otl::app {
namespace {

using ServiceJob = Result<AgentServiceStatus> (*)(std::shared_ptr<AppState>, const std::filesystem::path&);

// Runs the job on the blocking pool; a job that did not complete answers `unexpected` with the
// runtime's description.
asio::awaitable<Reply> run_service_job(std::shared_ptr<AppState> state, ServiceJob job, std::string unexpected) {
  auto data_dir = resolve_agent_data_dir();
  if (!data_dir) co_return reply(Result<AgentServiceStatus>(err(data_dir.error())));
  auto dir = std::move(*data_dir);
  auto run_job = [job, state, dir] { return job(state, dir); };
  std::string failure;
  try {
    auto status = co_await runtime().run_blocking(std::move(run_job));
    co_return reply(std::move(status));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return Reply(make_command_error("agent", unexpected + failure));
}

}  // namespace

void register_agent_service_commands(CommandRegistry& registry) {
  registry.bind_sync("agent_service_status", [](CommandContext& ctx, const CommandArgs&) {
    return reply(build_agent_service_status(ctx.state));
  });
  registry.bind_async("agent_service_start", [](CommandContext ctx, CommandArgs) -> asio::awaitable<Reply> {
    co_return co_await run_service_job(ctx.state, &start_agent_service, "The start request ended unexpectedly: ");
  });
  registry.bind_async("agent_service_stop", [](CommandContext ctx, CommandArgs) -> asio::awaitable<Reply> {
    co_return co_await run_service_job(ctx.state, &stop_agent_service, "The stop request ended unexpectedly: ");
  });

  registry.lifecycle.start_agent_host = [](std::shared_ptr<AppState> state, const std::filesystem::path& data_dir) {
    start_agent_host(std::move(state), data_dir);
  };
  registry.lifecycle.adopt_running_bridge = [](const std::filesystem::path& data_dir) { adopt_running_bridge(data_dir); };
  registry.lifecycle.stop_in_process_bridge = [] { stop_in_process_bridge(); };
}

}  // namespace otl::app
