#pragma once
// The remote steps of a coding-agent run on the saved host's live session: the prechecks (is
// the agent's program there, is codex logged in), the upload of the prompt into a private file
// under the remote home, and its removal after the run. Warnings that never stop a run go to
// standard error as "otl agent: ..." lines.
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "otl/agent_files/agent_run.hpp"
#include "otl/core/result.hpp"
#include "otl/session/registry.hpp"

namespace otl::agent {

// A precheck that did not pass. `code` absent: the check could not run, and both the answer's
// code and the audit reason are the bridge's classification of `cause`; otherwise `code` is
// both ("agent_not_installed", "agent_not_logged_in").
struct PrecheckFailure {
  std::optional<std::string> code;
  std::string cause;
  std::string message;
};

// `command -v` of pi or codex, then for codex `codex login status`; nothing for custom.
asio::awaitable<std::optional<PrecheckFailure>> run_agent_prechecks(session::LockedSessionRegistry& sessions,
                                                                    std::string connection_id, AgentKind agent);

// Writes the prompt to <home>/.otl-agent/<file_name> (directory 0700, file 0600, the file's
// mode verified and repaired, so a file left there under the name is made private too) and
// answers its path. The run names it with next_prompt_file_name(). Failure texts are the
// messages the run answers with code "internal"; nothing of a failed upload is left behind.
asio::awaitable<Result<std::string>> upload_agent_prompt(session::LockedSessionRegistry& sessions,
                                                         std::string connection_id, std::string prompt,
                                                         std::string file_name);

// Removes the prompt file; a failure (also a session that is gone) is a warning only.
asio::awaitable<void> remove_remote_prompt(session::LockedSessionRegistry& sessions, std::string connection_id,
                                           std::string path);

// "otl agent: {text}" and a line feed on standard error, in one write.
void agent_warning(const std::string& text);

}  // namespace otl::agent
