/*
 * Builds audit records step by step and appends each as one JSON line to a log file. An entry
 * starts with a method and request id, the setters add context, a mark call records the verdict,
 * and the append stamps the time and writes the line. Commands and prompts enter as SHA-256
 * digests, not as text. A failed append is reported on standard error and not to the caller, so
 * logging trouble does not stop a request.
 */
#include "otl/agent_files/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "otl/core/clock.hpp"
#include "otl/core/crypto.hpp"
#include "otl/core/fs.hpp"
#include "otl/core/io.hpp"
#include "otl/core/text.hpp"
#include "otl/agent_files/dirs.hpp"

namespace otl::agent {

namespace fs = std::filesystem;

namespace {

using json::OrderedJson;

// Counts code points, not bytes: 64 of them can take up to 256 bytes in UTF-8.
constexpr std::size_t kDecidedByMaxChars = 64;

// Blank text leaves the member as it was; it does not clear an earlier value.
void set_trimmed(std::optional<std::string>& member, std::string_view text) {
  std::string_view trimmed = trim_unicode(text);
  if (!trimmed.empty()) member = std::string(trimmed);
}

// Covers the C0 controls, DEL and the C1 range.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// One line to standard error in one write, so lines of several writers do not mix.
void warn(const std::string& line) {
  std::string text = "otl agent: " + line + "\n";
  retry_eintr([&] { return ::write(STDERR_FILENO, text.data(), text.size()); });
}

}  // namespace

fs::path audit_log_path(const fs::path& data_dir) { return data_dir / "logs" / kAuditLogFile; }

AuditEntry new_audit_entry(std::string_view method, std::string_view request_id) {
  AuditEntry e;
  e.method = std::string(method);
  e.id = std::string(request_id);
  return e;
}

void audit_set_host(AuditEntry& entry, std::string_view host) { set_trimmed(entry.host, host); }
void audit_set_task(AuditEntry& entry, std::string_view task) { set_trimmed(entry.task, task); }
void audit_set_cwd(AuditEntry& entry, std::optional<std::string_view> cwd) {
  if (cwd) set_trimmed(entry.cwd, *cwd);
}
void audit_set_agent(AuditEntry& entry, std::string_view agent) { set_trimmed(entry.agent, agent); }
void audit_set_approval_id(AuditEntry& entry, std::string_view approval_id) {
  set_trimmed(entry.approval_id, approval_id);
}

// The lifetime is overwritten on each call, with no value too, whereas a blank destination keeps
// the old one.
void audit_set_destination(AuditEntry& entry, std::string_view dest, std::optional<std::uint64_t> ttl_sec) {
  set_trimmed(entry.dest, dest);
  entry.ttl_sec = ttl_sec;
}

// Length and digest cover the exact bytes, untrimmed, so a digest matches only the identical
// command.
void audit_set_command_digest(AuditEntry& entry, std::string_view command) {
  entry.command_len = command.size();
  entry.command_sha256 = sha256_hex(command);
}

void audit_set_prompt_digest(AuditEntry& entry, std::string_view prompt) { entry.prompt_sha256 = sha256_hex(prompt); }

// Trims, drops controls and broken bytes, then trims again, since a dropped control can expose a
// blank: control 0x01 followed by ` bob` ends as `bob`. If nothing remains, the entry says
// `unknown`.
void audit_set_decided_by(AuditEntry& entry, std::optional<std::string_view> decided_by) {
  std::string_view text = trim_unicode(decided_by.value_or(std::string_view{}));
  std::string kept;
  std::size_t chars = 0;
  // Only kept characters use up the limit, so leading controls cannot crowd out the name.
  for (std::size_t i = 0; i < text.size() && chars < kDecidedByMaxChars;) {
    char32_t c = 0;
    std::size_t len = decode_utf8_at(text, i, c);
    if (len == 0) {  // not UTF-8: the byte is dropped like a control
      ++i;
      continue;
    }
    if (!is_control(c)) {
      kept.append(text.substr(i, len));
      ++chars;
    }
    i += len;
  }
  std::string_view result = trim_unicode(kept);
  entry.decided_by = result.empty() ? std::string("unknown") : std::string(result);
}

void audit_mark_allowed(AuditEntry& entry, std::string_view reason) {
  entry.decision = "allow";
  entry.reason = std::string(reason);
}

void audit_mark_denied(AuditEntry& entry, std::string_view reason) {
  entry.decision = "deny";
  entry.reason = std::string(reason);
}

// Replaces the reason alone; the decision set by a mark call stays.
void audit_set_reason(AuditEntry& entry, std::string_view reason) { entry.reason = std::string(reason); }

// A missing, non-string or blank id all give no value, so callers have one case to handle.
std::optional<std::string> read_id_param(const json::Json& params) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find("id");
  if (it == params.end() || !it->is_string()) return std::nullopt;
  std::string_view trimmed = trim_unicode(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Carries over the identity, context and prompt digest, so both lines can be matched by id.
// Destination, command digest, approval id and decider stay with the request's line.
AuditEntry audit_completion_entry(const AuditEntry& request_entry) {
  AuditEntry e;
  e.phase = "completion";
  e.method = request_entry.method;
  e.id = request_entry.id;
  e.host = request_entry.host;
  e.task = request_entry.task;
  e.cwd = request_entry.cwd;
  e.agent = request_entry.agent;
  e.prompt_sha256 = request_entry.prompt_sha256;
  e.decision = "allow";
  e.reason = "completed";
  return e;
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

Result<std::string> encode_audit_entry(const AuditEntry& e) {
  const OrderedJson o = to_ordered_json(e);
  try {
    return o.dump();
  } catch (const std::exception& ex) {
    return err(std::string("could not encode the audit entry: ") + ex.what());
  }
}

void append_audit_entry(const fs::path& data_dir, const AuditEntry& entry) {
  const fs::path logs = data_dir / "logs";
  const fs::path path = logs / kAuditLogFile;
  auto fail = [&](const std::string& error) { warn("could not write the audit log " + path.string() + ": " + error); };
  // The caller's entry is const, so the time goes on a copy; it is the time of writing, not of the
  // request.
  AuditEntry stamped = entry;
  stamped.ts = now_millis();
  if (int e = detail::make_dirs(logs, 0777)) return fail(errno_text(e));
  ::chmod(logs.c_str(), 0700);
  auto line = encode_audit_entry(stamped);
  if (!line) return fail(line.error());
  // JSON escapes line breaks inside strings, so the added newline is the only one and a record
  // fills exactly one line.
  std::string text = std::move(line).value() + "\n";
  // The mode here counts only when the file is created; the fchmod that follows also narrows a log
  // that already existed.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno_text(errno));
  ::fchmod(fd, 0600);
  // One write a line: with O_APPEND the whole line lands at the end in one piece.
  if (int e = write_all(fd, text)) {
    ::close(fd);
    return fail(errno_text(e));
  }
  // Some file systems report a failed write only at close, so its result is checked too.
  if (::close(fd) != 0) return fail(errno_text(errno));
}

}  // namespace otl::agent
