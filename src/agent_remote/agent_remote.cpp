/*
 * Prepares a remote host for an agent run over a session found by its connection id. The prechecks
 * run short commands there to learn whether the agent's CLI is present and, for codex, logged in.
 * The upload puts the prompt into a file below the remote home directory, asks for owner-only
 * modes and reads the file's mode back. It answers the path, which the removal routine takes later
 * to delete the file. Problems that must stop the run are returned to the caller, while the others
 * become warnings on standard error.
 */
#include "otl/agent_remote/agent_remote.hpp"

#include <unistd.h>

#include <cstdio>

#include "otl/core/error.hpp"
#include "otl/files/errors.hpp"
#include "otl/files/remote.hpp"
#include "otl/session/exec.hpp"

namespace otl::agent {

namespace {

// The exec runner's texts are coded; the client reads their message.
std::string uncoded(const std::string& text) {
  // Text that carries no code passes through unchanged, so any failure text may be given here.
  if (auto coded = split_coded_error(text)) return std::string(coded->message);
  return text;
}

// Reads the 32-bit status as signed: 4294967295 becomes -1, while 127 stays 127. A missing status
// stays missing and doesn't turn into 0, which would look like success.
std::optional<std::int64_t> signed_status(const std::optional<std::uint32_t>& code) {
  if (!code) return std::nullopt;
  return static_cast<std::int64_t>(static_cast<std::int32_t>(*code));
}

std::string octal(std::uint32_t mode) {
  // A 32-bit value has at most 11 octal digits, so 16 bytes hold it with its terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", mode);
  return buf;
}

}  // namespace

// The line is built whole and handed over in a single write, past the stdio buffers. A failed
// write is ignored, since a warning must not stop the work it reports on.
void agent_warning(const std::string& text) {
  const std::string line = "otl agent: " + text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// An empty answer means the checks passed. A failure carries a code only when a check ran and gave
// a negative result. When the command could not be run at all, the code is left empty and the
// runner's message is passed along.
asio::awaitable<std::optional<PrecheckFailure>> run_agent_prechecks(session::LockedSessionRegistry& sessions,
                                                                    std::string connection_id, AgentKind agent) {
  // A custom agent has no CLI name to look for, so nothing is run.
  if (agent == AgentKind::custom) co_return std::nullopt;
  const std::string name(agent_kind_name(agent));
  auto found = co_await session::exec_on_session(sessions, connection_id, "command -v " + quote_posix(name),
                                                 kAgentPrecheckTimeoutMs, kAgentPrecheckMaxBytes);
  if (!found) {
    const std::string m = uncoded(found.error());
    co_return PrecheckFailure{std::nullopt, m, "The remote agent precheck (`command -v " + name + "`) could not run: " + m};
  }
  // A command that ended without reporting a status counts as failed, the same as a nonzero one.
  if (!found->code || *found->code != 0) {
    co_return PrecheckFailure{"agent_not_installed", "",
                              "agent_not_installed: the `" + name +
                                  "` CLI is not available on the remote host (precheck `command -v " + name +
                                  "` exited with " + describe_exit_status(signed_status(found->code)) +
                                  "). Install it there or use agent=custom"};
  }
  // The login check exists for codex alone; the other kinds are done once their CLI is found.
  if (agent != AgentKind::codex) co_return std::nullopt;
  auto login = co_await session::exec_on_session(sessions, connection_id, "codex login status", kAgentPrecheckTimeoutMs,
                                                 kAgentPrecheckMaxBytes);
  if (!login) {
    const std::string m = uncoded(login.error());
    co_return PrecheckFailure{std::nullopt, m, "The remote `codex login status` precheck could not run: " + m};
  }
  if (!login->code || *login->code != 0) {
    co_return PrecheckFailure{"agent_not_logged_in", "",
                              "agent_not_logged_in: `codex login status` exited with " +
                                  describe_exit_status(signed_status(login->code)) + " on the remote host (" +
                                  summarize_precheck_output(login->stdout_text, login->stderr_text) +
                                  "). Run `codex login` there first"};
  }
  co_return std::nullopt;
}

// Strings are taken by value so that the coroutine owns them across its suspensions. Once the file
// has been opened, each error return first tries to remove it.
asio::awaitable<Result<std::string>> upload_agent_prompt(session::LockedSessionRegistry& sessions,
                                                         std::string connection_id, std::string prompt,
                                                         std::string file_name) {
  auto home = co_await files::resolve_remote_path(sessions, connection_id, ".");
  if (!home) co_return err("Could not resolve the remote home directory for the agent prompt: " + home.error());
  // Both paths are built before anything changes on the host, so a rejected file name leaves no
  // new directory behind.
  auto dir = join_prompt_remote_path(*home, kAgentPromptDirName);
  OTL_CO_TRY(dir);
  auto path = remote_agent_dir_path(*home, file_name);
  OTL_CO_TRY(path);

  auto made = co_await files::make_remote_dir(sessions, connection_id, *dir, false);
  if (!made) co_return err("Could not create the remote agent prompt directory " + *dir + ": " + made.error());
  auto session = co_await session::lookup_session(sessions, connection_id);
  if (!session) co_return err("Could not open the SFTP session for the agent prompt: " + uncoded(session.error()));
  auto sftp = session->sftp;
  if (!sftp) co_return err("Could not open the SFTP session for the agent prompt: the session has no SFTP channel");

  ssh::SftpAttributes private_dir;
  private_dir.permissions = 0700;
  // Also narrows a directory that was there before. A failure only warns, because the file asks
  // for its own 0600 below.
  if (auto set = co_await sftp->setstat(*dir, private_dir); !set)
    agent_warning("could not set 0700 on the remote agent prompt directory " + *dir + ": " +
                  files::sftp_error_description(set.error()));

  ssh::SftpAttributes private_file;
  private_file.permissions = 0600;
  // The mode given here is for a newly created file. One that already exists is emptied and may
  // keep its old mode, which is one reason to read the mode back below.
  auto handle = co_await sftp->open(*path, ssh::SFTP_WRITE | ssh::SFTP_CREAT | ssh::SFTP_TRUNC, private_file);
  if (!handle)
    co_return err("Could not create the agent prompt " + *path + " with 0600: " +
                  files::sftp_error_description(handle.error()));
  // Cleanup closes the handle before removing the partial file. Its results are dropped so that
  // the write error is the one reported.
  if (auto wrote = co_await sftp->write(*handle, 0, std::move(prompt)); !wrote) {
    (void)co_await sftp->close(std::move(*handle));
    (void)co_await sftp->remove(*path);
    co_return err("Could not upload the agent prompt to " + *path + ": " + files::sftp_error_description(wrote.error()));
  }
  // A server may report a write problem only at close, so the upload counts as done only after
  // this succeeds.
  if (auto closed = co_await sftp->close(std::move(*handle)); !closed) {
    (void)co_await sftp->remove(*path);
    co_return err("Could not finish the agent prompt upload to " + *path + ": " +
                  files::sftp_error_description(closed.error()));
  }

  // A failed stat or a missing mode only warns, and the path is still returned. Any group or other
  // bit leads to a repair: 0644 & 077 is 044, while 0600 gives 0.
  auto attrs = co_await sftp->stat(*path);
  if (!attrs) {
    agent_warning("could not verify the mode of the remote agent prompt " + *path + ": " +
                  files::sftp_error_description(attrs.error()));
  } else if (!attrs->permissions) {
    agent_warning("the remote server did not report a mode for the agent prompt " + *path +
                  "; 0600 was requested on create but cannot be verified");
  } else if ((*attrs->permissions & 077) != 0) {
    // The mask drops the file type bits, so 0100644 is shown as 644.
    const std::string mode = octal(*attrs->permissions & 07777);
    if (auto repaired = co_await sftp->setstat(*path, private_file); repaired) {
      agent_warning("the remote agent prompt " + *path + " was created with mode " + mode + " and repaired to 0600");
    } else {
      (void)co_await sftp->remove(*path);
      co_return err("The remote agent prompt " + *path + " was created with mode " + mode +
                    ", and changing it to 0600 failed: " + files::sftp_error_description(repaired.error()) +
                    ". The prompt was removed");
    }
  }
  co_return *path;
}

// Has no result: a failed removal becomes a warning and the file may remain. The session is looked
// up afresh because it may have ended since the upload.
asio::awaitable<void> remove_remote_prompt(session::LockedSessionRegistry& sessions, std::string connection_id,
                                           std::string path) {
  auto session = co_await session::lookup_session(sessions, connection_id);
  if (!session || !session->sftp) {
    agent_warning("could not remove the remote agent prompt " + path + ": the SSH session is gone");
    co_return;
  }
  if (auto removed = co_await session->sftp->remove(path); !removed)
    agent_warning("could not remove the remote agent prompt " + path + ": " +
                  files::sftp_error_description(removed.error()));
}

}  // namespace otl::agent
