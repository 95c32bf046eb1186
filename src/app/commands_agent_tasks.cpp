// agent_start, agent_tasks_list, agent_task_log, agent_task_cancel: one blocking job each.
#include "agent_job.hpp"
#include "otl/app/agent_tasks.hpp"
#include "otl/app/app.hpp"
#include "otl/app/commands.hpp"

namespace otl::app {

// Each handler first reads its arguments into locals and lets the job capture copies of them, so
// the job never touches args. The data directory is given to the job by run_agent_job.
void register_agent_task_commands(CommandRegistry& registry) {
  registry.bind_async(
      "agent_start",
      [](CommandContext, CommandArgs args) -> asio::awaitable<Reply> {
        // The type named here has to match the record_decoder passed at the end of this binding.
        auto input = args.record<AgentStartInput>("request");
        auto start = [input](const std::filesystem::path& dir) { return agent_start_command(dir, input); };
        co_return co_await run_agent_job(std::move(start), "The agent run stopped unexpectedly: ");
      },
      record_decoder<AgentStartInput>());
  registry.bind_async("agent_tasks_list", [](CommandContext, CommandArgs args) -> asio::awaitable<Reply> {
    // An absent limit travels on as an empty optional; agent_tasks_list_command applies the
    // default and the bounds.
    auto limit = args.opt_u64("limit");
    auto list = [limit](const std::filesystem::path& dir) { return agent_tasks_list_command(dir, limit); };
    co_return co_await run_agent_job(std::move(list), "Could not list agent tasks: ");
  });
  registry.bind_async("agent_task_log", [](CommandContext, CommandArgs args) -> asio::awaitable<Reply> {
    auto id = args.string("taskId");
    // Likewise optional: the default is filled in by agent_task_log_command, and
    // read_task_log_tail then raises or lowers the value into its permitted range.
    auto max = args.opt_u64("maxBytes");
    auto read = [id, max](const std::filesystem::path& dir) { return agent_task_log_command(dir, id, max); };
    co_return co_await run_agent_job(std::move(read), "Could not read the agent task log: ");
  });
  registry.bind_async("agent_task_cancel", [](CommandContext, CommandArgs args) -> asio::awaitable<Reply> {
    auto id = args.string("taskId");
    auto cancel = [id](const std::filesystem::path& dir) { return agent_task_cancel_command(dir, id); };
    co_return co_await run_agent_job(std::move(cancel), "The agent task cancel request stopped unexpectedly: ");
  });
}

}  // namespace otl::app
