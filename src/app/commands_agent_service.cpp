// agent_service_status, agent_service_start, agent_service_stop, and the agent host's start-up
// and exit hooks.
#include "agent_job.hpp"
#include "otl/app/agent_host.hpp"
#include "otl/app/agent_service.hpp"
#include "otl/app/app.hpp"
#include "otl/app/commands.hpp"

namespace otl::app {

// Status is answered synchronously, while start and stop are handed to run_agent_job, which
// supplies the data directory to the callback.
void register_agent_service_commands(CommandRegistry& registry) {
  registry.bind_sync("agent_service_status", [](CommandContext& ctx, const CommandArgs&) {
    return reply(build_agent_service_status(ctx.state));
  });
  registry.bind_async("agent_service_start", [](CommandContext ctx, CommandArgs) -> asio::awaitable<Reply> {
    // The callback owns a reference to the state, so the state stays alive for the job
    // independently of ctx.
    auto start = [state = ctx.state](const std::filesystem::path& dir) { return start_agent_service(state, dir); };
    co_return co_await run_agent_job(std::move(start), "The start request ended unexpectedly: ");
  });
  registry.bind_async("agent_service_stop", [](CommandContext ctx, CommandArgs) -> asio::awaitable<Reply> {
    auto stop = [state = ctx.state](const std::filesystem::path& dir) { return stop_agent_service(state, dir); };
    co_return co_await run_agent_job(std::move(stop), "The stop request ended unexpectedly: ");
  });

  // Unlike the start command, this hook goes directly to start_agent_host, without the lock and
  // the check of the recorded state in start_agent_service. The outcome is dropped, so the caller
  // does not learn of a failed start.
  registry.lifecycle.start_agent_host = [](std::shared_ptr<AppState> state, const std::filesystem::path& data_dir) {
    start_agent_host(std::move(state), data_dir);
  };
  registry.lifecycle.adopt_running_bridge = [](const std::filesystem::path& data_dir) { adopt_running_bridge(data_dir); };
  registry.lifecycle.stop_in_process_bridge = [] { stop_in_process_bridge(); };
}

}  // namespace otl::app
