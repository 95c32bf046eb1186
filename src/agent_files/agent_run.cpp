/*
 * Checks a request to run an agent on a remote host, and builds the shell command line, the
 * approval text and the prompt file path for it. check_agent_run_request trims and tests the raw
 * fields and yields an AgentRunPlan; the command builders and the approval text work from that
 * plan and rely on those checks. Quoting depends on the plan's shell, so each shell has its own
 * command form. A process-wide counter feeds the prompt file names.
 */
#include "otl/agent_files/agent_run.hpp"

#include <unistd.h>

#include <atomic>

#include "otl/core/clock.hpp"
#include "otl/core/text.hpp"

namespace otl::agent {

namespace {

std::atomic<std::uint64_t> g_prompt_counter{1};

std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The bytes of the JSON string form without its quotes, as a standard writer escapes it.
std::size_t json_escaped_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    switch (c) {
      case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': n += 2; break;
      default: n += c < 0x20 ? 6 : 1;
    }
  }
  return n;
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

std::string kib_limit_message(std::string_view what, std::size_t length, std::size_t kib, std::string_view tail) {
  return std::string(what) + " is " + std::to_string(length) + " bytes, which is more than the " + std::to_string(kib) +
         " KiB " + std::string(tail);
}

// Controls (below 32, 127-159), the LRM/RLM marks and the embedding, override and isolate
// controls: what would let a text look different on screen from what it is.
bool is_masked_char(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069);
}

template <class Fn>
void for_each_char(std::string_view text, Fn fn) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    std::size_t len = decode_utf8_at(text, i, c);
    // A byte that does not decode is handed over as U+FFFD with a length of 1, so the loop still
    // moves on. The callback also gets the raw bytes and has to replace them itself if it wants
    // valid UTF-8.
    if (len == 0) {
      c = 0xfffd;
      len = 1;
    }
    if (!fn(c, text.substr(i, len))) return;
    i += len;
  }
}

std::string prompt_preview(std::string_view prompt) {
  std::string out;
  std::size_t count = 0;
  bool more = false;
  for_each_char(prompt, [&](char32_t c, std::string_view bytes) {
    // Tested before counting, so a prompt of exactly the limit gets no ellipsis and one more
    // character does.
    if (count == kAgentApprovalPromptChars) {
      more = true;
      return false;
    }
    ++count;
    // Tab and newline come first because is_masked_char would turn them into spaces.
    if (c == '\t' || c == '\n') out += static_cast<char>(c);
    else if (is_masked_char(c)) out += ' ';
    else if (c == 0xfffd) append_utf8(out, c);
    else out += bytes;
    return true;
  });
  if (more) append_utf8(out, 0x2026);
  return out;
}

}  // namespace

std::string_view agent_kind_name(AgentKind kind) {
  switch (kind) {
    case AgentKind::pi: return "pi";
    case AgentKind::codex: return "codex";
    case AgentKind::custom: return "custom";
  }
  return "custom";
}

std::string_view sandbox_word(SandboxMode mode) {
  return mode == SandboxMode::read_only ? "read-only" : "workspace-write";
}

Result<std::optional<std::string>> check_optional_text_param(std::string_view name,
                                                            const std::optional<std::string>& value) {
  if (!value) return std::optional<std::string>();
  // Trimming comes first, so blank text counts as absent and the byte limit applies to what is
  // kept.
  std::string text = trimmed(*value);
  if (text.empty()) return std::optional<std::string>();
  if (has_nul(text)) return err(std::string(name) + " must not contain a NUL byte");
  if (text.size() > kAgentTextParamMaxBytes)
    return err(kib_limit_message(name, text.size(), kAgentTextParamMaxBytes / 1024, "limit; shorten it"));
  return std::optional<std::string>(std::move(text));
}

Result<SandboxMode> parse_sandbox(const std::optional<std::string>& value) {
  // Absent and blank both choose workspace-write. Case counts here, unlike for the agent name:
  // `Read-Only` is refused.
  const std::string text = value ? trimmed(*value) : std::string();
  if (text.empty() || text == "workspace-write") return SandboxMode::workspace_write;
  if (text == "read-only") return SandboxMode::read_only;
  return err("sandbox must be `read-only` or `workspace-write`, got `" + text + "`");
}

Result<AgentRunPlan> check_agent_run_request(const AgentRunRequest& request) {
  AgentRunPlan plan;
  const std::string agent = ascii_lower(trim_unicode(request.agent));
  if (agent == "pi") plan.agent = AgentKind::pi;
  else if (agent == "codex") plan.agent = AgentKind::codex;
  else if (agent == "custom") plan.agent = AgentKind::custom;
  else return err("agent must be `pi`, `codex` or `custom`, got `" + agent + "`");

  const std::string& prompt = request.prompt;
  // Only the test trims; the plan keeps the prompt with its outer whitespace.
  if (trim_unicode(prompt).empty()) return err("prompt must not be empty");
  if (prompt.size() > kAgentPromptMaxBytes)
    return err(kib_limit_message("prompt", prompt.size(), kAgentPromptMaxBytes / 1024, "agent limit; shorten it"));
  if (has_nul(prompt)) return err("prompt must not contain a NUL byte");
  // A prompt within the raw limit can still outgrow it once escaped: 1000 newlines are 1000 bytes
  // raw and 2000 here.
  if (const auto escaped = json_escaped_length(prompt); escaped > kAgentPromptMaxBytes)
    return err("prompt is " + std::to_string(escaped) + " bytes after JSON escaping, which is more than the " +
               std::to_string(kAgentPromptMaxBytes / 1024) +
               " KiB agent limit; shorten it or remove characters a JSON string has to escape");
  plan.prompt = prompt;

  OTL_ASSIGN(plan.cwd, check_optional_text_param("cwd", request.cwd));
  OTL_ASSIGN(plan.model, check_optional_text_param("model", request.model));
  // The model follows an option in the built command, where a leading dash could be read as
  // another option. It is already trimmed, so ` -x` is caught too.
  if (plan.model && plan.model->starts_with('-')) return err("model must not start with `-`");
  OTL_ASSIGN(plan.sandbox, parse_sandbox(request.sandbox));
  OTL_ASSIGN(plan.shell, parse_remote_shell(view_of(request.shell)));

  const std::string custom = request.custom_command ? trimmed(*request.custom_command) : std::string();
  if (plan.agent == AgentKind::custom) {
    if (custom.empty()) return err("agent=custom requires customCommand: the remote command to run");
    if (has_nul(custom)) return err("customCommand must not contain a NUL byte");
    if (custom.size() > kAgentCustomCommandMaxBytes)
      return err(kib_limit_message("customCommand", custom.size(), kAgentCustomCommandMaxBytes / 1024,
                                   "limit; shorten it"));
    plan.custom_command = custom;
  } else {
    if (!custom.empty())
      return err("customCommand is only valid for agent=custom; agent=" + agent + " runs its own command");
    if (plan.shell != RemoteShell::posix)
      return err("agent=" + agent +
                 " supports only --shell posix: its command template uses POSIX input redirection or command "
                 "substitution; use agent=custom for cmd/powershell remotes");
  }
  // The wrapped text is thrown away: wrapping `true` shows now, before a command is built from the
  // plan, whether this shell's form can take the cwd.
  OTL_TRY(wrap_command_with_cwd(view_of(plan.cwd), "true", plan.shell));
  return plan;
}

Result<std::string> build_custom_agent_command(const AgentRunPlan& plan, std::string_view prompt_path, bool with_cwd) {
  const std::string command = plan.custom_command.value_or("");
  const bool cwd = with_cwd && plan.cwd && !plan.cwd->empty();
  switch (plan.shell) {
    case RemoteShell::posix: {
      const std::string e = "export " + std::string(kAgentPromptVariable) + "=" + quote_posix(prompt_path) + ";";
      if (!cwd) return e + " " + command;
      // The braces put the whole command behind `&&`: without them `a; b` would still run `b`
      // after a failed cd. The newline before the closing brace ends the command even if it
      // finishes with a `#` comment.
      return e + " cd " + quote_posix(*plan.cwd) + " && { " + command + "\n}";
    }
    case RemoteShell::cmd: {
      // With the loop below, `/C:/tmp/p.md` becomes `C:\tmp\p.md`.
      std::string w = sftp_path_to_shell_path(prompt_path);
      for (auto& c : w)
        if (c == '/') c = '\\';
      // A quote would end the quoted `set` below, a percent sign could start a variable expansion,
      // and a newline would split the line.
      if (w.find_first_of("\"%\r\n") != std::string::npos)
        return err("the agent prompt path must not contain `\"`, `%` or newlines for --shell cmd");
      std::string c = command;
      // cmd expands %NAME% when it parses the line, before a `set` on that line has run, so the
      // path is written in directly. With the placeholder path the token stays as the user wrote
      // it.
      if (prompt_path != kAgentPromptPlaceholder) {
        const std::string token = "%" + std::string(kAgentPromptVariable) + "%";
        for (auto at = c.find(token); at != std::string::npos; at = c.find(token, at + w.size()))
          c.replace(at, token.size(), w);
      }
      // The quotes around the assignment keep the space before `&&` out of the value.
      const std::string s = "set \"" + std::string(kAgentPromptVariable) + "=" + w + "\"";
      if (!cwd) return s + " && " + c;
      OTL_ASSIGN(std::string quoted, quote_cmd(*plan.cwd));
      return "cd /d " + quoted + " || exit /b 1 & " + s + " & " + c;
    }
    case RemoteShell::powershell: {
      const std::string v =
          "$env:" + std::string(kAgentPromptVariable) + " = " + quote_powershell(sftp_path_to_shell_path(prompt_path));
      if (!cwd) return v + "; " + command;
      // -LiteralPath stops brackets in the path from acting as wildcards, and -ErrorAction Stop
      // makes a failed change of directory end the line before the command.
      return "Set-Location -LiteralPath " + quote_powershell(*plan.cwd) + " -ErrorAction Stop; " + v + "; " +
             command;
    }
  }
  return err("unknown shell");
}

Result<std::string> build_builtin_agent_command(const AgentRunPlan& plan, std::string_view prompt_path) {
  switch (plan.agent) {
    case AgentKind::pi: {
      std::string line = "pi -p";
      if (plan.model) line += " --model " + quote_posix(*plan.model);
      // The prompt goes in as one argument: the double quotes stop word splitting, and `--` keeps
      // a leading dash from being taken for an option. The command substitution drops trailing
      // newlines.
      line += " -- \"$(cat " + quote_posix(prompt_path) + ")\"";
      return line;
    }
    case AgentKind::codex: {
      std::string line = "codex exec --sandbox " + std::string(sandbox_word(plan.sandbox)) + " --skip-git-repo-check";
      if (plan.model) line += " -m " + quote_posix(*plan.model);
      line += " < " + quote_posix(prompt_path);
      return line;
    }
    case AgentKind::custom: return build_custom_agent_command(plan, prompt_path, false);
  }
  return err("unknown agent");
}

Result<std::string> build_agent_command(const AgentRunPlan& plan, std::string_view prompt_path) {
  // A custom command with a cwd places its own `cd`, so it must not go through the wrapper as
  // well. Without a cwd it takes the path below.
  if (plan.agent == AgentKind::custom && plan.cwd && !plan.cwd->empty())
    return build_custom_agent_command(plan, prompt_path, true);
  OTL_ASSIGN(std::string line, build_builtin_agent_command(plan, prompt_path));
  return wrap_command_with_cwd(view_of(plan.cwd), line, plan.shell);
}

std::string single_line_text(std::string_view text) {
  std::string out;
  bool gap = false;
  for_each_char(text, [&](char32_t c, std::string_view bytes) {
    if (is_unicode_space(c) || is_masked_char(c)) {
      gap = true;
      return true;
    }
    // A gap is written only when a visible character follows, so outer gaps vanish: ` a\n\nb `
    // gives `a b`.
    if (gap && !out.empty()) out += ' ';
    gap = false;
    if (c == 0xfffd) append_utf8(out, c);
    else out += bytes;
    return true;
  });
  return out;
}

std::string build_agent_approval_display(const AgentRunPlan& plan, std::string_view host_name) {
  std::string out = "Remote agent `" + std::string(agent_kind_name(plan.agent)) + "`";
  if (auto host = single_line_text(host_name); !host.empty()) out += " on " + host;
  // The byte count is that of the whole prompt, though the preview may be cut. The host, cwd and
  // model are flattened, so a line break in them cannot start a line that looks like another
  // field.
  out += "\nprompt (" + std::to_string(plan.prompt.size()) + " bytes):\n" + prompt_preview(plan.prompt);
  if (plan.cwd) out += "\ncwd: " + single_line_text(*plan.cwd);
  if (plan.model) out += "\nmodel: " + single_line_text(*plan.model);
  if (plan.agent == AgentKind::codex) out += "\nsandbox: " + std::string(sandbox_word(plan.sandbox));
  return out;
}

std::string sftp_path_to_shell_path(std::string_view path) {
  std::string_view p = trim_unicode(path);
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Drops the slash before a drive letter: `/C:/x` becomes `C:/x`, while `/home/me` is kept.
  if (p.size() > 2 && p[0] == '/' && letter(p[1]) && p[2] == ':') p.remove_prefix(1);
  return std::string(p);
}

std::string describe_exit_status(std::optional<std::int64_t> status) {
  return status ? "status " + std::to_string(*status) : std::string("no status");
}

std::string summarize_precheck_output(std::string_view stdout_bytes, std::string_view stderr_bytes) {
  const std::string err_text = utf8_lossy(stderr_bytes);
  const std::string out_text = utf8_lossy(stdout_bytes);
  std::string_view source = trim_unicode(err_text);
  if (source.empty()) source = trim_unicode(out_text);
  std::string cut;
  std::size_t count = 0;
  for_each_char(source, [&](char32_t c, std::string_view bytes) {
    // The cap counts characters before whitespace is collapsed below, so even long output can give
    // a result shorter than the cap.
    if (count == kAgentPrecheckSummaryChars) return false;
    ++count;
    if ((c < 0x20 && c != '\t') || (c >= 0x7f && c <= 0x9f)) cut += ' ';
    else cut += bytes;
    return true;
  });
  std::string out;
  bool gap = false;
  for_each_char(cut, [&](char32_t c, std::string_view bytes) {
    if (is_unicode_space(c)) {
      gap = true;
      return true;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += bytes;
    return true;
  });
  return out.empty() ? std::string("no diagnostic output") : out;
}

std::string next_prompt_file_name() {
  // The counter separates names within the process, the pid separates processes running at once,
  // and the time separates later runs that get the same pid. Relaxed order is enough, since only
  // distinct values matter.
  const std::uint64_t n = g_prompt_counter.fetch_add(1, std::memory_order_relaxed);
  return "prompt-" + std::to_string(now_millis()) + "-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".md";
}

Result<std::string> join_prompt_remote_path(std::string_view base, std::string_view name) {
  std::string_view b = trim_unicode(base);
  if (b.empty()) return err("the remote home directory resolved to an empty path");
  if (has_nul(b) || has_nul(name)) return err("the remote prompt path must not contain a NUL byte");
  while (!b.empty() && (b.back() == '/' || b.back() == '\\')) b.remove_suffix(1);
  // A base made only of separators is the root: `/` and `a` give `/a`. A blank base was refused
  // above.
  if (b.empty()) return "/" + std::string(name);
  return std::string(b) + "/" + std::string(name);
}

Result<std::string> remote_agent_dir_path(std::string_view home, std::string_view name) {
  // Joined in two steps, so a home of `/` does not lead to a double slash.
  OTL_ASSIGN(std::string dir, join_prompt_remote_path(home, kAgentPromptDirName));
  return join_prompt_remote_path(dir, name);
}

}  // namespace otl::agent
