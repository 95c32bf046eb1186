/*
 * Pins down how a raw request to run a remote agent becomes a checked plan, a shell line and a
 * text for a person to approve. The checker tests send an AgentRunRequest through
 * check_agent_run_request, which answers a normalised plan or an error text. The command and
 * display tests build an AgentRunPlan by hand, so they do not depend on the checker. Expected
 * texts are compared in full, so a change of wording, quoting or spacing fails a case.
 */
#include "otl/agent_files/agent_run.hpp"

#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

namespace otl::agent {
namespace {

// Fields not set here keep the defaults of AgentRunRequest, so a case states just what matters to
// it. The default prompt is not blank, which lets cases about other fields get past the prompt
// checks.
AgentRunRequest request(std::string agent, std::string prompt = "fix the build") {
  AgentRunRequest r;
  r.agent = std::move(agent);
  r.prompt = std::move(prompt);
  return r;
}

// Takes the request by value, so `change` edits a copy that is then returned. That makes a
// modified request usable as an expression inside the const tables below.
template <class F>
AgentRunRequest with(AgentRunRequest r, F change) {
  change(r);
  return r;
}

// Some rows carry two faults to fix the order of the checks. The bad shell row also lacks a custom
// command, yet the shell is what gets reported; the 49153-byte prompt also breaks the escaped
// limit, yet the raw limit is named.
TEST(AgentRunChecks, RefusalsComeInOrderWithTheirTexts) {
  struct Case {
    const char* name;
    AgentRunRequest request;
    std::string error;
  };
  // 48 KiB is 49152 bytes, so this is the smallest prompt the raw limit refuses. The next string
  // has 49151 + 1 = 49152 raw bytes and passes that check, but its quote takes two bytes once
  // escaped, which gives 49153.
  const std::string big(49153, 'a');
  // Within the raw limit, one byte over it once the quote is escaped.
  const std::string escapes_over = std::string(49151, 'a') + "\"";
  // Texts with a NUL are built with an explicit length, because a plain literal would end at the
  // NUL and the case would test nothing. The messages quote the value after trimming: the agent is
  // lower-cased too, while sandbox and shell keep their case and so fail to match.
  const Case cases[] = {
      {"unknown agent quoted in lower case", request(" Claude "), "agent must be `pi`, `codex` or `custom`, got `claude`"},
      {"blank prompt", request("pi", " \n\t "), "prompt must not be empty"},
      {"prompt over the raw limit", request("pi", big),
       "prompt is 49153 bytes, which is more than the 48 KiB agent limit; shorten it"},
      {"NUL in the prompt", request("pi", std::string("a\0b", 3)), "prompt must not contain a NUL byte"},
      {"prompt over the limit once escaped", request("pi", escapes_over),
       "prompt is 49153 bytes after JSON escaping, which is more than the 48 KiB agent limit; shorten it or remove "
       "characters a JSON string has to escape"},
      {"NUL in the cwd", with(request("pi"), [](auto& r) { r.cwd = std::string("/a\0b", 4); }),
       "cwd must not contain a NUL byte"},
      {"long cwd", with(request("pi"), [](auto& r) { r.cwd = "/" + std::string(4096, 'd'); }),
       "cwd is 4097 bytes, which is more than the 4 KiB limit; shorten it"},
      {"long model", with(request("pi"), [](auto& r) { r.model = std::string(4097, 'm'); }),
       "model is 4097 bytes, which is more than the 4 KiB limit; shorten it"},
      {"model that reads as an option", with(request("pi"), [](auto& r) { r.model = "  --yolo"; }),
       "model must not start with `-`"},
      {"sandbox is case-sensitive", with(request("codex"), [](auto& r) { r.sandbox = " Read-Only "; }),
       "sandbox must be `read-only` or `workspace-write`, got `Read-Only`"},
      {"shell is case-sensitive", with(request("custom"), [](auto& r) { r.shell = "PowerShell"; }),
       "--shell must be posix, cmd or powershell, got `PowerShell`"},
      {"custom without a command", request("custom"),
       "agent=custom requires customCommand: the remote command to run"},
      {"custom with a blank command", with(request("custom"), [](auto& r) { r.custom_command = "   "; }),
       "agent=custom requires customCommand: the remote command to run"},
      {"NUL in the custom command",
       with(request("custom"), [](auto& r) { r.custom_command = std::string("run\0x", 5); }),
       "customCommand must not contain a NUL byte"},
      {"long custom command", with(request("custom"), [](auto& r) { r.custom_command = std::string(8193, 'c'); }),
       "customCommand is 8193 bytes, which is more than the 8 KiB limit; shorten it"},
      {"custom command for pi", with(request("pi"), [](auto& r) { r.custom_command = "run"; }),
       "customCommand is only valid for agent=custom; agent=pi runs its own command"},
      {"codex on cmd", with(request("codex"), [](auto& r) { r.shell = "cmd"; }),
       "agent=codex supports only --shell posix: its command template uses POSIX input redirection or command "
       "substitution; use agent=custom for cmd/powershell remotes"},
      {"cwd the cmd shell cannot quote", with(request("custom"), [](auto& r) {
         // The command and the shell are both valid here, so the request gets as far as the check
         // of the cwd. cmd expands `%` even between double quotes, which is why quoting cannot
         // rescue this path.
         r.custom_command = "run";
         r.shell = "cmd";
         r.cwd = "C:\\100%";
       }),
       "--cwd must not contain `\"`, `%` or newlines for --shell cmd"},
  };
  // The assertion on the result comes first because an error text exists only for a refusal.
  for (const auto& c : cases) {
    auto r = check_agent_run_request(c.request);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// Blanks around the agent, cwd, model, sandbox, shell and custom command are dropped, and a value
// that is then empty counts as not given. The prompt is the exception and is passed on unchanged.
TEST(AgentRunChecks, AcceptedRequestsAreNormalised) {
  auto pi = check_agent_run_request(with(request(" PI ", "  keep my blanks  "), [](auto& r) {
    r.cwd = "  /srv/app ";
    r.model = "  ";
    r.sandbox = "";
    // A blank custom command is treated as absent, so pi accepts it, whereas the text `run` is
    // refused for pi in the table above.
    r.custom_command = " ";
  }));
  ASSERT_TRUE(pi) << pi.error();
  EXPECT_EQ(pi->agent, AgentKind::pi);
  EXPECT_EQ(pi->prompt, "  keep my blanks  ");
  EXPECT_EQ(pi->cwd, "/srv/app");
  EXPECT_EQ(pi->model, std::nullopt);
  // An empty sandbox falls back to workspace-write, the mode that lets the agent change files in
  // its workspace.
  EXPECT_EQ(pi->sandbox, SandboxMode::workspace_write);
  EXPECT_EQ(pi->custom_command, std::nullopt);
  // The request left the shell unset, so this is the default.
  EXPECT_EQ(pi->shell, RemoteShell::posix);

  // The limit is inclusive: 49152 bytes with nothing to escape pass both size checks, and one more
  // byte is refused above.
  const std::string exact(49152, 'a');
  EXPECT_TRUE(check_agent_run_request(request("codex", exact)));
  for (const char* shell : {"cmd", " powershell ", "posix"}) {
    auto custom = check_agent_run_request(with(request("custom"), [&](auto& r) {
      r.custom_command = "  agent --go  ";
      r.shell = shell;
    }));
    ASSERT_TRUE(custom) << shell << ": " << custom.error();
    EXPECT_EQ(custom->custom_command, "agent --go");
  }
  // The counterpart of the refused ` Read-Only `: the blanks are forgiven, the capitals are not.
  auto ro = check_agent_run_request(with(request("codex"), [](auto& r) { r.sandbox = " read-only "; }));
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro->sandbox, SandboxMode::read_only);
}

// Makes a plan without the checker, so callers must set fields in the form the checker would leave
// them in. The prompt text does not show up in the command lines, which refer to the prompt by its
// file path.
AgentRunPlan plan(AgentKind agent, RemoteShell shell = RemoteShell::posix) {
  AgentRunPlan p;
  p.agent = agent;
  p.prompt = "p";
  p.shell = shell;
  return p;
}

// Each row gives two lines for one plan. They are equal when no cwd is set; with a cwd, only the
// full line changes directory, so the recorded command and its digest do not depend on the
// directory.
TEST(AgentRunCommands, LinesForEachAgentAndShell) {
  const std::string path = "/home/u/.otl-agent/prompt-1-2-3.md";
  // A Windows path in the form SFTP uses, with a slash before the drive letter. The cmd and
  // PowerShell rows expect that slash to be gone.
  const std::string win = "/C:/Users/u/.otl-agent/prompt-1-2-3.md";
  struct Case {
    const char* name;
    AgentRunPlan plan;
    std::string path;
    std::string builtin;  // what the record and the digest see
    std::string full;     // what runs
  };
  auto pi_model = plan(AgentKind::pi);
  // A single quote cannot be escaped inside POSIX single quotes, so the text is closed, an escaped
  // quote added and the text reopened: it's-new becomes 'it'\''s-new'.
  pi_model.model = "it's-new";
  auto pi_cwd = plan(AgentKind::pi);
  pi_cwd.cwd = "/srv/it's";
  auto codex = plan(AgentKind::codex);
  auto codex_ro = plan(AgentKind::codex);
  codex_ro.sandbox = SandboxMode::read_only;
  codex_ro.model = "gpt-5";
  codex_ro.cwd = "/srv/app";
  auto custom = plan(AgentKind::custom);
  // For POSIX the variable is exported and the command text stays as written; the remote shell
  // expands the variable when it runs the command.
  custom.custom_command = "run-agent --file \"$OTL_AGENT_PROMPT_FILE\"";
  auto custom_cwd = custom;
  // With a cwd the command is wrapped in braces, so that `&&` guards the whole of it and not just
  // its first part when it holds several commands. The newline before the closing brace keeps a
  // trailing `#` comment in the command from swallowing the brace.
  custom_cwd.cwd = "/srv/it's";
  auto cmd = plan(AgentKind::custom, RemoteShell::cmd);
  // cmd expands %NAME% when it reads a line, before the `set` on that same line has run. The
  // builder therefore writes the path into the command itself; two uses show that it replaces more
  // than the first.
  cmd.custom_command = "type %OTL_AGENT_PROMPT_FILE% | agent %OTL_AGENT_PROMPT_FILE%";
  auto cmd_cwd = cmd;
  // `cd /d` also switches the drive, and `|| exit /b 1` leaves when the directory cannot be
  // entered, so the agent does not start somewhere else.
  cmd_cwd.cwd = "C:\\work";
  auto ps = plan(AgentKind::custom, RemoteShell::powershell);
  // PowerShell looks up $env: when the statement runs, after the assignment before it, so no
  // replacement is needed here.
  ps.custom_command = "agent $env:OTL_AGENT_PROMPT_FILE";
  auto ps_cwd = ps;
  // PowerShell doubles a single quote inside single quotes, giving 'C:\it''s'. `-ErrorAction Stop`
  // ends the line if the directory is missing; without it the command would go on in the old
  // directory.
  ps_cwd.cwd = "C:\\it's";
  // For cmd the slashes turn into backslashes as well, while the PowerShell rows keep forward
  // slashes.
  const std::string win_shell = "C:\\Users\\u\\.otl-agent\\prompt-1-2-3.md";
  // In the pi rows `--` ends the options, so a prompt that begins with a dash is not read as one.
  // With the placeholder as path, cmd keeps its %NAME% references, so the recorded text shows the
  // command as the user wrote it.
  const Case cases[] = {
      {"pi", plan(AgentKind::pi), path, "pi -p -- \"$(cat '" + path + "')\"", "pi -p -- \"$(cat '" + path + "')\""},
      {"pi with a quoted model", pi_model, path, "pi -p --model 'it'\\''s-new' -- \"$(cat '" + path + "')\"",
       "pi -p --model 'it'\\''s-new' -- \"$(cat '" + path + "')\""},
      {"pi in a directory", pi_cwd, path, "pi -p -- \"$(cat '" + path + "')\"",
       "cd '/srv/it'\\''s' && pi -p -- \"$(cat '" + path + "')\""},
      {"codex takes the prompt on standard input", codex, path,
       "codex exec --sandbox workspace-write --skip-git-repo-check < '" + path + "'",
       "codex exec --sandbox workspace-write --skip-git-repo-check < '" + path + "'"},
      {"codex read-only with a model", codex_ro, path,
       "codex exec --sandbox read-only --skip-git-repo-check -m 'gpt-5' < '" + path + "'",
       "cd '/srv/app' && codex exec --sandbox read-only --skip-git-repo-check -m 'gpt-5' < '" + path + "'"},
      {"custom posix", custom, path, "export OTL_AGENT_PROMPT_FILE='" + path + "'; " + *custom.custom_command,
       "export OTL_AGENT_PROMPT_FILE='" + path + "'; " + *custom.custom_command},
      {"custom posix in a directory", custom_cwd, path,
       "export OTL_AGENT_PROMPT_FILE='" + path + "'; " + *custom.custom_command,
       "export OTL_AGENT_PROMPT_FILE='" + path + "'; cd '/srv/it'\\''s' && { " + *custom.custom_command + "\n}"},
      {"custom cmd puts the Windows path in", cmd, win,
       "set \"OTL_AGENT_PROMPT_FILE=" + win_shell + "\" && type " + win_shell + " | agent " + win_shell,
       "set \"OTL_AGENT_PROMPT_FILE=" + win_shell + "\" && type " + win_shell + " | agent " + win_shell},
      {"custom cmd keeps the variable for the placeholder", cmd, std::string(kAgentPromptPlaceholder),
       "set \"OTL_AGENT_PROMPT_FILE=__OTL_AGENT_PROMPT__\" && " + *cmd.custom_command,
       "set \"OTL_AGENT_PROMPT_FILE=__OTL_AGENT_PROMPT__\" && " + *cmd.custom_command},
      {"custom cmd in a directory", cmd_cwd, win,
       "set \"OTL_AGENT_PROMPT_FILE=" + win_shell + "\" && type " + win_shell + " | agent " + win_shell,
       "cd /d \"C:\\work\" || exit /b 1 & set \"OTL_AGENT_PROMPT_FILE=" + win_shell + "\" & type " + win_shell +
           " | agent " + win_shell},
      {"custom powershell", ps, win, "$env:OTL_AGENT_PROMPT_FILE = 'C:/Users/u/.otl-agent/prompt-1-2-3.md'; " +
                                         *ps.custom_command,
       "$env:OTL_AGENT_PROMPT_FILE = 'C:/Users/u/.otl-agent/prompt-1-2-3.md'; " + *ps.custom_command},
      {"custom powershell in a directory", ps_cwd, win,
       "$env:OTL_AGENT_PROMPT_FILE = 'C:/Users/u/.otl-agent/prompt-1-2-3.md'; " + *ps.custom_command,
       "Set-Location -LiteralPath 'C:\\it''s' -ErrorAction Stop; $env:OTL_AGENT_PROMPT_FILE = "
       "'C:/Users/u/.otl-agent/prompt-1-2-3.md'; " +
           *ps.custom_command},
  };
  for (const auto& c : cases) {
    auto builtin = build_builtin_agent_command(c.plan, c.path);
    ASSERT_TRUE(builtin) << c.name << ": " << builtin.error();
    EXPECT_EQ(*builtin, c.builtin) << c.name;
    auto full = build_agent_command(c.plan, c.path);
    ASSERT_TRUE(full) << c.name << ": " << full.error();
    EXPECT_EQ(*full, c.full) << c.name;
  }
}

// The path comes from the remote side and not from the request, so the command builder has to
// refuse it itself. The three paths cover the percent sign, the quote and the newline in turn.
TEST(AgentRunCommands, CmdRefusesAPromptPathItCannotQuote) {
  auto cmd = plan(AgentKind::custom, RemoteShell::cmd);
  cmd.custom_command = "agent";
  for (const char* p : {"/home/100%/p.md", "/home/\"x\"/p.md", "/home/a\nb/p.md"}) {
    auto r = build_agent_command(cmd, p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), "the agent prompt path must not contain `\"`, `%` or newlines for --shell cmd");
  }
}

TEST(AgentRunDisplay, ShowsWhatThePersonDecidesOnWithoutHiddenText) {
  auto codex = plan(AgentKind::codex);
  // The raw prompt is 8 + 1 + 1 + 8 + 1 + 1 + 4 = 24 bytes, and that is the size shown. Newline
  // and tab survive in the prompt, while the carriage return and the escape byte each become a
  // blank, so no terminal sequence is left.
  codex.prompt = "line one\n\tline two\r\x1b[31m";
  // A cwd shown with its newline could pass for a further line of the display, so it is folded
  // onto one line.
  codex.cwd = "/srv/a\nb";
  codex.model = "gpt\t5";
  EXPECT_EQ(build_agent_approval_display(codex, "  build\u202e box \n"),
            "Remote agent `codex` on build box\nprompt (24 bytes):\nline one\n\tline two  [31m\ncwd: /srv/a b\nmodel: gpt "
            "5\nsandbox: workspace-write");

  auto pi = plan(AgentKind::pi);
  // The cut counts characters, not bytes: 399 letters and the direction mark make 400, the mark is
  // shown as a blank, and `yz` gives way to an ellipsis. The size line still reports 399 + 3 + 2 =
  // 404 bytes.
  pi.prompt = std::string(399, 'x') + "\u2067yz";
  // The host holds nothing visible once cleaned, so the ` on ` part is left out.
  EXPECT_EQ(build_agent_approval_display(pi, " \u200f "),
            "Remote agent `pi`\nprompt (404 bytes):\n" + std::string(399, 'x') + " \u2026");
  // Exactly 400 characters fit and get no ellipsis.
  pi.prompt = std::string(400, 'x');
  EXPECT_EQ(build_agent_approval_display(pi, "h"), "Remote agent `pi` on h\nprompt (400 bytes):\n" + std::string(400, 'x'));
}

TEST(AgentRunHelpers, TextsAndPaths) {
  // Direction marks and control characters count as blanks, runs of blanks shrink to one and the
  // ends are trimmed. The mark between b and c therefore separates them instead of joining them.
  EXPECT_EQ(single_line_text("\u200e a \t\r\n b\u2066c\x7f"), "a b c");
  EXPECT_EQ(single_line_text(""), "");

  // The leading slash goes only when a letter and a colon follow it; `/C`, `/1:/x` and ordinary
  // POSIX paths stay as they are.
  EXPECT_EQ(sftp_path_to_shell_path(" /C:/Users/u/p.md "), "C:/Users/u/p.md");
  EXPECT_EQ(sftp_path_to_shell_path("/C:"), "C:");
  EXPECT_EQ(sftp_path_to_shell_path("/C"), "/C");
  EXPECT_EQ(sftp_path_to_shell_path("/1:/x"), "/1:/x");
  EXPECT_EQ(sftp_path_to_shell_path("/home/u"), "/home/u");

  EXPECT_EQ(describe_exit_status(1), "status 1");
  EXPECT_EQ(describe_exit_status(-2), "status -2");
  EXPECT_EQ(describe_exit_status(std::nullopt), "no status");

  // The second text is preferred, and the first is used when the second is blank. If cleaning
  // leaves nothing of either, a fixed phrase stands in so that the message is not empty.
  EXPECT_EQ(summarize_precheck_output("out words", "  Not logged in.\n  Run\tlogin \x01 now  "),
            "Not logged in. Run login now");
  EXPECT_EQ(summarize_precheck_output("  logged out \n", " \n "), "logged out");
  EXPECT_EQ(summarize_precheck_output("", ""), "no diagnostic output");
  EXPECT_EQ(summarize_precheck_output("\x1b\x1b", ""), "no diagnostic output");
  // The summary stops at 300 characters: 290 + 1 + 9, so 11 of the 20 b's are lost, with no
  // ellipsis.
  EXPECT_EQ(summarize_precheck_output(std::string(290, 'a') + " " + std::string(20, 'b'), ""),
            std::string(290, 'a') + " " + std::string(9, 'b'));
  EXPECT_EQ(summarize_precheck_output("bad \xff byte", ""), "bad \uFFFD byte");
}

TEST(AgentRunHelpers, PromptPaths) {
  struct Case {
    std::string base;
    std::string name;
    std::string expect;  // "!" + error text for a refusal
  };
  // Trailing separators of either kind are removed from the base and one `/` is put in, which is
  // why the Windows row ends in `u/p.md`. The root must not turn into an empty path or a double
  // slash.
  const Case cases[] = {
      {"/home/u", "p.md", "/home/u/p.md"},
      {" /home/u//", "p.md", "/home/u/p.md"},
      {"/", "p.md", "/p.md"},
      {"C:\\Users\\u\\", "p.md", "C:\\Users\\u/p.md"},
      {"  ", "p.md", "!the remote home directory resolved to an empty path"},
      {std::string("/ho\0me", 6), "p.md", "!the remote prompt path must not contain a NUL byte"},
      {"/home", std::string("p\0.md", 5), "!the remote prompt path must not contain a NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = join_prompt_remote_path(c.base, c.name);
    if (c.expect.starts_with('!')) {
      ASSERT_FALSE(r) << c.base;
      EXPECT_EQ(r.error(), c.expect.substr(1));
    } else {
      ASSERT_TRUE(r) << c.base << ": " << r.error();
      EXPECT_EQ(*r, c.expect);
    }
  }
  EXPECT_EQ(remote_agent_dir_path("/", "p.md").value(), "/.otl-agent/p.md");
  EXPECT_EQ(remote_agent_dir_path("/home/u/", "p.md").value(), "/home/u/.otl-agent/p.md");

  // The second number is the process id and the third a counter, so names differ between live
  // processes and between calls in one process.
  const std::regex form("prompt-([0-9]+)-([0-9]+)-([0-9]+)\\.md");
  // A match object points into the string it matched, so both names are kept in variables that
  // outlive the checks below.
  std::smatch a, b;
  const std::string first = next_prompt_file_name();
  const std::string second = next_prompt_file_name();
  ASSERT_TRUE(std::regex_match(first, a, form)) << first;
  ASSERT_TRUE(std::regex_match(second, b, form)) << second;
  EXPECT_EQ(a[2].str(), std::to_string(::getpid()));
  EXPECT_EQ(std::stoull(b[3].str()), std::stoull(a[3].str()) + 1);
}

}  // namespace
}  // namespace otl::agent
