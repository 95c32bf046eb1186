#pragma once
// The audit log, <data dir>/logs/agent-audit.jsonl: one compact JSON line for every decision the
// bridge takes about a request (admission or refusal, each approval step, the end of the work).
// Command texts and prompts never appear in it: a command is recorded by its byte length and
// SHA-256, a prompt by its SHA-256. Nothing in the system reads it back.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "otl/core/json.hpp"
#include "otl/core/json_record.hpp"
#include "otl/core/result.hpp"

namespace otl::agent {

inline constexpr std::string_view kAuditLogFile = "agent-audit.jsonl";

// Members in line order; optional ones are left out of the line when absent.
struct AuditEntry {
  std::uint64_t ts = 0;  // stamped by append_audit_entry
  std::string phase = "request";  // "request", "approval", "completion"
  std::string method;
  std::string id;  // the request id as sent ("" when none)
  std::optional<std::string> host;
  std::optional<std::string> task;
  std::string decision = "allow";  // "allow", "deny", "pending"
  std::string reason;
  std::optional<std::string> dest;
  std::optional<std::uint64_t> ttl_sec;
  std::optional<std::uint64_t> command_len;
  std::optional<std::string> command_sha256;
  std::optional<std::string> approval_id;
  std::optional<std::string> decided_by;
  std::optional<std::string> cwd;
  std::optional<std::string> agent;
  std::optional<std::string> prompt_sha256;
  std::optional<std::int32_t> exit_code;
  std::optional<bool> timed_out;
  bool operator==(const AuditEntry&) const = default;
};

// The line's members; nothing reads the log back.
constexpr auto record_fields(json::Tag<AuditEntry>) {
  using E = AuditEntry;
  constexpr auto omit = json::Absent::omit;
  return json::object_record(
      "AuditEntry", json::required_field("ts", &E::ts), json::required_field("phase", &E::phase),
      json::required_field("method", &E::method), json::required_field("id", &E::id),
      json::optional_field("host", &E::host, omit), json::optional_field("task", &E::task, omit),
      json::required_field("decision", &E::decision), json::required_field("reason", &E::reason),
      json::optional_field("dest", &E::dest, omit), json::optional_field("ttlSec", &E::ttl_sec, omit),
      json::optional_field("commandLen", &E::command_len, omit),
      json::optional_field("commandSha256", &E::command_sha256, omit),
      json::optional_field("approvalId", &E::approval_id, omit),
      json::optional_field("decidedBy", &E::decided_by, omit), json::optional_field("cwd", &E::cwd, omit),
      json::optional_field("agent", &E::agent, omit), json::optional_field("promptSha256", &E::prompt_sha256, omit),
      json::optional_field("exitCode", &E::exit_code, omit), json::optional_field("timedOut", &E::timed_out, omit));
}
using json::to_ordered_json;

std::filesystem::path audit_log_path(const std::filesystem::path& data_dir);

// Phase "request", decision "allow", reason "" and no optional member.
AuditEntry new_audit_entry(std::string_view method, std::string_view request_id);

// Each sets its member to the trimmed text; an empty result leaves the member as it was.
void audit_set_host(AuditEntry& entry, std::string_view host);
void audit_set_task(AuditEntry& entry, std::string_view task);
void audit_set_cwd(AuditEntry& entry, std::optional<std::string_view> cwd);
void audit_set_agent(AuditEntry& entry, std::string_view agent);
void audit_set_approval_id(AuditEntry& entry, std::string_view approval_id);
// `dest` as above; `ttlSec` always replaced by the given value.
void audit_set_destination(AuditEntry& entry, std::string_view dest, std::optional<std::uint64_t> ttl_sec);
// `commandLen` and `commandSha256` of the exact bytes (no trimming).
void audit_set_command_digest(AuditEntry& entry, std::string_view command);
void audit_set_prompt_digest(AuditEntry& entry, std::string_view prompt);
// Trimmed, controls (U+0000-U+001F, U+007F-U+009F) dropped, the first 64 characters kept,
// trimmed again; "unknown" when nothing is left.
void audit_set_decided_by(AuditEntry& entry, std::optional<std::string_view> decided_by);
void audit_mark_allowed(AuditEntry& entry, std::string_view reason);
void audit_mark_denied(AuditEntry& entry, std::string_view reason);
void audit_set_reason(AuditEntry& entry, std::string_view reason);

// The request parameters' `id` when it is a string that is not blank, trimmed.
std::optional<std::string> read_id_param(const json::Json& params);

// A completion line for the request entry: method, id, host, task, cwd, agent and promptSha256
// copied; phase "completion", decision "allow", reason "completed"; nothing else set.
AuditEntry audit_completion_entry(const AuditEntry& request_entry);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The compact line without its "\n" ("could not encode the audit entry: {}" on text that is not
// UTF-8).
Result<std::string> encode_audit_entry(const AuditEntry& entry);

// Stamps `ts`, makes `logs` (0700) and appends the line with one write to the file (0600)
// opened for appending. A failure never reaches the caller: it is reported as one line
// "otl agent: could not write the audit log {path}: {error}" on standard error and the line is
// lost. Whether to call it at all is the caller's (the policy's audit switch).
void append_audit_entry(const std::filesystem::path& data_dir, const AuditEntry& entry);

}  // namespace otl::agent
