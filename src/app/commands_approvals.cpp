// approvals_list and approvals_decide: the approvals bar's access to the approval queue's files.
// Both are synchronous and short (one directory listing, or one small file written whole).
#include "otl/agent_files/approval_commands.hpp"
#include "otl/app/app.hpp"
#include "otl/app/approval_commands.hpp"
#include "otl/app/commands.hpp"
#include "otl/core/error_map.hpp"

namespace otl::app {

namespace {

constexpr CodeRow kApprovalCodes[] = {
    {"EINVAL", "validation"}, {"validation", "validation"}, {"ENOENT", "not_found"}, {"not_found", "not_found"}};
constexpr UncodedRow kApprovalUncoded[] = {{"ENOENT", "not_found"}};

}  // namespace

AppError approval_error_code(std::string_view text) {
  return map_error(text, {kApprovalCodes, kApprovalUncoded, "internal"});
}

void register_approval_commands(CommandRegistry& registry) {
  registry.bind_sync("approvals_list", [](CommandContext&, const CommandArgs&) -> Reply {
    auto dir = resolve_agent_data_dir();
    if (!dir) return Reply(command_error_from_text(dir.error()));
    return reply(agent::approvals_list_command(*dir), approval_error_code);
  });
  registry.bind_sync("approvals_decide", [](CommandContext&, const CommandArgs& args) -> Reply {
    auto dir = resolve_agent_data_dir();
    if (!dir) return Reply(command_error_from_text(dir.error()));
    return reply(agent::approvals_decide_command(*dir, args.string("id"), args.boolean("allow"), args.opt_string("reason")),
                 approval_error_code);
  });
}

}  // namespace otl::app
