#pragma once
// Coding-agent runs (`agent.run`): the request checks, the agent command lines, the approval
// display and the prompt file's name and paths. Pure: the bridge's agent runner does the
// network work (prechecks, the SFTP upload, the command task) around these.
//
// The prompt reaches the agent through a private file in the remote home, never through the
// command line itself: pi reads it with a command substitution, codex on standard input, a
// custom agent through the remote variable OTL_AGENT_PROMPT_FILE.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "otl/agent_files/task_command.hpp"
#include "otl/core/result.hpp"

namespace otl::agent {

inline constexpr std::size_t kAgentPromptMaxBytes = 49152;
inline constexpr std::size_t kAgentTextParamMaxBytes = 4096;
inline constexpr std::size_t kAgentCustomCommandMaxBytes = 8192;
inline constexpr std::uint64_t kAgentPrecheckTimeoutMs = 15000;
inline constexpr std::uint64_t kAgentPrecheckMaxBytes = 65536;
inline constexpr std::size_t kAgentApprovalPromptChars = 400;
inline constexpr std::size_t kAgentPrecheckSummaryChars = 300;
// Stands for the prompt path until the file exists, so the command rules and the request's
// digest see the command line before anything is uploaded.
inline constexpr std::string_view kAgentPromptPlaceholder = "__OTL_AGENT_PROMPT__";
inline constexpr std::string_view kAgentPromptDirName = ".otl-agent";
inline constexpr std::string_view kAgentPromptVariable = "OTL_AGENT_PROMPT_FILE";

enum class AgentKind { pi, codex, custom };
enum class SandboxMode { read_only, workspace_write };

std::string_view agent_kind_name(AgentKind kind);
std::string_view sandbox_word(SandboxMode mode);

// The request's members as decoded, nothing trimmed yet.
struct AgentRunRequest {
  std::string agent;
  std::string prompt;
  std::optional<std::string> cwd{};
  std::optional<std::string> model{};
  std::optional<std::string> sandbox{};
  std::optional<std::string> custom_command{};
  std::optional<std::string> shell{};
};

// A request that passed the checks. `cwd`, `model` and `custom_command` are trimmed and absent
// when blank; the prompt is kept exactly as sent.
struct AgentRunPlan {
  AgentKind agent = AgentKind::pi;
  std::string prompt;
  std::optional<std::string> cwd{};
  std::optional<std::string> model{};
  SandboxMode sandbox = SandboxMode::workspace_write;
  std::optional<std::string> custom_command{};
  RemoteShell shell = RemoteShell::posix;
};

// The checks of an agent run in their order; the first failure's text (answered with code
// "validation").
Result<AgentRunPlan> check_agent_run_request(const AgentRunRequest& request);

// The pieces of the checks, exposed for tests.
// Trimmed; absent or blank is absent; a NUL byte or more than 4,096 bytes is refused by name.
Result<std::optional<std::string>> check_optional_text_param(std::string_view name,
                                                            const std::optional<std::string>& value);
Result<SandboxMode> parse_sandbox(const std::optional<std::string>& value);

// The agent's command line without the working-directory prefix (the custom line without cwd).
Result<std::string> build_builtin_agent_command(const AgentRunPlan& plan, std::string_view prompt_path);
Result<std::string> build_custom_agent_command(const AgentRunPlan& plan, std::string_view prompt_path, bool with_cwd);
// The full line that runs on the host.
Result<std::string> build_agent_command(const AgentRunPlan& plan, std::string_view prompt_path);

// What a person sees when the run waits for approval.
std::string build_agent_approval_display(const AgentRunPlan& plan, std::string_view host_name);
// Every run of white space, controls and bidirectional marks becomes one space between words.
std::string single_line_text(std::string_view text);

// "/C:/x" → "C:/x"; anything else unchanged (trimmed).
std::string sftp_path_to_shell_path(std::string_view path);

// "status {}" or "no status".
std::string describe_exit_status(std::optional<std::int64_t> status);
// One line of at most 300 characters from the precheck's stderr, else its stdout.
std::string summarize_precheck_output(std::string_view stdout_bytes, std::string_view stderr_bytes);

// "prompt-{ms}-{pid}-{n}.md", n from one process-wide counter from 1.
std::string next_prompt_file_name();
// "{base}/{name}" with the base's trailing separators dropped ("/{name}" for a root base).
Result<std::string> join_prompt_remote_path(std::string_view base, std::string_view name);
// The prompt directory (the home joined with ".otl-agent") joined with the name.
Result<std::string> remote_agent_dir_path(std::string_view home, std::string_view name);

}  // namespace otl::agent
