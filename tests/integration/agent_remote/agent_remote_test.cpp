// The remote steps of an agent run against real sshd hosts: the prechecks with stand-in agent
// programs on the host's PATH, and the prompt upload, its mode checks and its removal.
#include "otl/agent_remote/agent_remote.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "agent_host_fixture.hpp"

namespace {

using namespace otl::agent;
using agent_test::AgentHost;
using agent_test::file_text;
using agent_test::mode_of;
using agent_test::StandInPrograms;
namespace fs = std::filesystem;

// The tests read this directory straight from the local disk while the agent code reaches it over
// SSH; both see the same files because the test sshd logs in to this home.
const fs::path kPromptDir = otl::test::support::test_user_home() / ".otl-agent";

// Drives the coroutine to its end and hands back its answer: nullopt when the prechecks pass,
// otherwise the failure.
std::optional<PrecheckFailure> precheck(AgentHost& host, const std::string& id, AgentKind agent) {
  return host.run(run_agent_prechecks(host.state()->sessions, id, agent));
}

TEST(AgentPrechecks, FindTheAgentAndCodexLogin) {
  StandInPrograms bin;
  bin.add("pi", "exit 0\n");
  // The login state is a marker file beside the script, so a test can log codex in on a live
  // connection just by creating it. The stderr text carries a newline, a tab and an escape byte on
  // purpose.
  bin.add("codex",
          "if [ \"$1 $2\" = \"login status\" ]; then\n"
          "  [ -e \"$(dirname \"$0\")/logged-in\" ] && { echo 'Logged in'; exit 0; }\n"
          "  printf 'Not logged in.\\n\\tRun codex login\\033[0m\\n' >&2; exit 3\n"
          "fi\n"
          "exit 0\n");
  AgentHost host({bin.set_env_line()});
  host.save("box", "Box");
  ASSERT_EQ(host.connect("box"), "");

  EXPECT_EQ(precheck(host, "box", AgentKind::pi), std::nullopt);
  // No program was added for a custom agent, and the precheck still passes.
  EXPECT_EQ(precheck(host, "box", AgentKind::custom), std::nullopt);

  auto out = precheck(host, "box", AgentKind::codex);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->code, "agent_not_logged_in");
  // The remote text is flattened to one line: the newline and tab after "in." become a single
  // space, the escape byte before "[0m" becomes a space, and the last newline is dropped.
  EXPECT_EQ(out->message,
            "agent_not_logged_in: `codex login status` exited with status 3 on the remote host (Not logged in. Run "
            "codex login [0m). Run `codex login` there first");

  std::ofstream(bin.dir() / "logged-in") << "";
  EXPECT_EQ(precheck(host, "box", AgentKind::codex), std::nullopt);

  bin.remove("pi");
  auto missing = precheck(host, "box", AgentKind::pi);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code, "agent_not_installed");
  // The status is the remote shell's own (1 or 127).
  const std::regex form(
      "agent_not_installed: the `pi` CLI is not available on the remote host \\(precheck `command -v pi` exited with "
      "status [1-9][0-9]*\\)\\. Install it there or use agent=custom");
  EXPECT_TRUE(std::regex_match(missing->message, form)) << missing->message;

  // A check that could not run is told apart from one that ran and failed: it has no code, and the
  // reason is in the cause.
  auto gone = precheck(host, "elsewhere", AgentKind::pi);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->code, std::nullopt);
  EXPECT_EQ(gone->cause, "SSH connection not found");
  EXPECT_EQ(gone->message, "The remote agent precheck (`command -v pi`) could not run: SSH connection not found");
}

TEST(AgentPromptUpload, PrivateFileWithTheExactPromptThenRemoved) {
  AgentHost host;
  host.save("box", "Box");
  ASSERT_EQ(host.connect("box"), "");
  // A prompt directory left readable by others is made private again.
  fs::create_directories(kPromptDir);
  // The session acts as the test user, and only a file's owner (or root) may change its mode, so
  // the directory must belong to that user before the upload can tighten it.
  otl::test::support::chown_to_test_user(kPromptDir);
  ::chmod(kPromptDir.c_str(), 0755);

  // Outer spaces, a tab, newlines, both kinds of quote and a non-ASCII character: trimming,
  // quoting or re-encoding along the way would break the byte comparison below.
  const std::string prompt = "  Fix the build ✓\n\tthen say \"done\" 'quietly'\n  ";
  auto path = host.run(upload_agent_prompt(host.state()->sessions, "box", prompt, next_prompt_file_name()));
  ASSERT_TRUE(path) << path.error();
  const std::regex form(kPromptDir.string() + "/prompt-[0-9]+-[0-9]+-[0-9]+\\.md");
  EXPECT_TRUE(std::regex_match(*path, form)) << *path;
  EXPECT_EQ(file_text(*path), prompt);
  EXPECT_EQ(mode_of(*path), 0600);
  EXPECT_EQ(mode_of(kPromptDir), 0700);

  host.run_void(remove_remote_prompt(host.state()->sessions, "box", *path));
  EXPECT_FALSE(fs::exists(*path));

  // The largest prompt a run accepts goes up whole.
  std::string largest(kAgentPromptMaxBytes, 'x');
  // Breaks up the run of x so that a lost or swapped block shows and not just a wrong length:
  // index 0 becomes 'a', index 97 becomes 't' (97 % 26 = 19), index 194 becomes 'm'.
  for (std::size_t i = 0; i < largest.size(); i += 97) largest[i] = static_cast<char>('a' + i % 26);
  auto big = host.run(upload_agent_prompt(host.state()->sessions, "box", largest, next_prompt_file_name()));
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(file_text(*big), largest);
  host.run_void(remove_remote_prompt(host.state()->sessions, "box", *big));

  testing::internal::CaptureStderr();
  // Removal has no result to return, so without a session its only trace is the line on stderr;
  // the capture must start before the call.
  host.run_void(remove_remote_prompt(host.state()->sessions, "gone", *path));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "otl agent: could not remove the remote agent prompt " + *path + ": the SSH session is gone\n");
  auto gone = host.run(upload_agent_prompt(host.state()->sessions, "gone", prompt, next_prompt_file_name()));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Could not resolve the remote home directory for the agent prompt: not_found: SSH connection not found");
}

// A file already there under the prompt's name keeps its mode when it is truncated: the upload
// makes it private, or removes it when the server will not change modes.
TEST(AgentPromptUpload, ALooseModeIsRepairedOrTheFileRemoved) {
  struct Case {
    const char* name;
    std::vector<std::string> config;
    bool repaired;
  };
  // The -P option names requests the SFTP server refuses. With setstat and fsetstat refused, files
  // can still be written and deleted, but their modes cannot be changed.
  const Case cases[] = {
      {"repaired", {}, true},
      {"cannot be repaired", {"Subsystem sftp internal-sftp -P setstat,fsetstat"}, false},
  };
  for (const auto& c : cases) {
    // The sshd settings are given when the host is built, so each case needs a host of its own.
    AgentHost host(c.config);
    host.save("box", "Box");
    ASSERT_EQ(host.connect("box"), "") << c.name;
    fs::create_directories(kPromptDir);
    otl::test::support::chown_to_test_user(kPromptDir);
    const std::string name = next_prompt_file_name();
    const fs::path left = kPromptDir / name;
    // Longer than the new prompt "hello", so an upload that did not truncate would leave old text
    // behind it.
    std::ofstream(left) << "an older, longer prompt";
    otl::test::support::chown_to_test_user(left);
    ::chmod(left.c_str(), 0644);

    testing::internal::CaptureStderr();
    auto path = host.run(upload_agent_prompt(host.state()->sessions, "box", "hello", name));
    const std::string warnings = testing::internal::GetCapturedStderr();
    if (c.repaired) {
      ASSERT_TRUE(path) << path.error();
      EXPECT_EQ(*path, left.string());
      EXPECT_EQ(file_text(left), "hello");
      EXPECT_EQ(mode_of(left), 0600);
      EXPECT_EQ(warnings, "otl agent: the remote agent prompt " + *path + " was created with mode 644 and repaired to 0600\n");
      host.run_void(remove_remote_prompt(host.state()->sessions, "box", *path));
    } else {
      ASSERT_FALSE(path) << c.name;
      // The server's own reason stands between the two fixed parts, so only the start and the end
      // are compared.
      EXPECT_TRUE(path.error().starts_with("The remote agent prompt " + left.string() +
                                           " was created with mode 644, and changing it to 0600 failed: "))
          << path.error();
      EXPECT_TRUE(path.error().ends_with(". The prompt was removed")) << path.error();
      EXPECT_FALSE(fs::exists(left));
      // The directory's own mode could not be set either: a warning, not a failure.
      EXPECT_TRUE(warnings.starts_with("otl agent: could not set 0700 on the remote agent prompt directory " +
                                       kPromptDir.string() + ": "))
          << warnings;
    }
  }
}

}  // namespace
