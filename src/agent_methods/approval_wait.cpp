// Parking a request until a person decides it: the pending file, the announcement, the poll
// for the decision file, the time limit and the client's leaving.
#include "otl/agent_methods/approval_wait.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "otl/agent_files/bridge_surface.hpp"
#include "otl/agent_files/dirs.hpp"
#include "otl/agent_methods/dispatch.hpp"
#include "otl/core/clock.hpp"
#include "otl/core/fs.hpp"
#include "otl/core/runtime.hpp"
#include "otl/core/text.hpp"

namespace otl::agent {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr int kIdAttempts = 64;
constexpr std::chrono::milliseconds kDecisionPoll{250};
// Counted in decoded characters, not bytes.
constexpr std::size_t kReasonMaxChars = 200;

std::atomic<std::uint64_t> g_temp_counter{0};

// The ranges are the C0 controls, DEL and the C1 controls.
bool is_control(char32_t c) { return c <= 0x1F || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

bool something_at(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link still counts as something there. Any
  // failure of the call counts as nothing there.
  return ::lstat(path.c_str(), &st) == 0;
}

Result<void> make_queue_dir(const fs::path& dir) {
  // The wide mode is narrowed by the umask here; publish_pending_approval then sets its two
  // directories to owner-only.
  if (int e = detail::make_dirs(dir, 0777); e != 0) {
    return err("could not create the approval directory " + dir.string() + ": " + errno_text(e));
  }
  return ok();
}

// Writes `bytes` whole at `target` through a temporary file of its directory. On a failure the
// temporary file is gone and the detail is answered.
Result<void> write_whole(const fs::path& target, std::string_view id, std::string_view bytes) {
  const fs::path dir = target.parent_path();
  if (dir.empty()) return err("the approval file " + target.string() + " has no directory");
  OTL_TRY(make_queue_dir(dir));
  // The process id separates processes, and the time and counter separate calls within one, so two
  // writers do not share a temporary file. It sits beside the target so that the rename stays
  // within one file system.
  const fs::path temp = dir / ("." + std::string(id) + ".json." + std::to_string(::getpid()) + "-" +
                               std::to_string(now_millis()) + "-" +
                               std::to_string(g_temp_counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp");
  AtomicWriteOptions options;
  options.temp_path = temp;
  options.sync_directory = false;
  options.exclusive = true;
  auto failure = write_file_atomic(target, bytes, options);
  if (!failure) return ok();
  if (failure->step == AtomicStep::rename) {
    return err("could not publish the approval file " + target.string() + ": " + failure->system);
  }
  return err("could not write the approval file " + temp.string() + ": " + failure->system);
}

// The decision file's content, when it is there and readable; anything else waits for the next
// pass.
std::optional<Decision> read_decision(const fs::path& data_dir, const std::string& id) {
  auto bytes = read_bounded_file(approval_decision_path(data_dir, id), kApprovalDecisionMaxBytes);
  if (!bytes) return std::nullopt;
  auto decision = parse_approval_decision(*bytes);
  if (!decision) return std::nullopt;
  return std::move(*decision);
}

// Tells which wait finished: poll_decision yields decided or timed_out, client_left yields
// cancelled, and await_approval picks the answer from it.
enum class WaitEnd { decided, timed_out, cancelled };

struct WaitResult {
  // The default lets poll_decision report an expired deadline with an empty WaitResult.
  WaitEnd end = WaitEnd::timed_out;
  Decision decision;
};

// Polls for the decision: examined before the deadline in every pass, so one present in the
// pass in which the deadline passes still counts.
asio::awaitable<WaitResult> poll_decision(fs::path data_dir, std::string id, std::chrono::seconds timeout) {
  // A steady clock keeps the limit independent of changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The job owns copies of the path and id, so it does not depend on this coroutine's frame.
    auto read = [data_dir, id] { return read_decision(data_dir, id); };
    auto decision = co_await runtime().run_blocking(std::move(read));
    if (decision) co_return WaitResult{WaitEnd::decided, std::move(*decision)};
    // With a timeout of 1 second, reads happen at roughly 0, 250, 500, 750 and 1000 ms, and the
    // last pass gives up only after its read. A timeout of 0 still reads once.
    if (std::chrono::steady_clock::now() - started >= timeout) co_return WaitResult{};
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(timeout, kDecisionPoll));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<WaitResult> client_left(BridgeReader* reader) {
  // The reader is held by plain pointer and must outlive the wait.
  co_await reader->watch_client_disconnect();
  co_return WaitResult{WaitEnd::cancelled, {}};
}

AuditEntry approval_line(const AuditEntry& entry, std::string_view id) {
  // Starts from a copy of the request's entry, so each approval line carries the same request
  // details and differs in phase and approval id.
  AuditEntry line = entry;
  line.phase = "approval";
  audit_set_approval_id(line, id);
  return line;
}

}  // namespace

Result<std::string> encode_pending_for_queue(const PendingApproval& record) {
  auto encoded = encode_pending_approval(record);
  if (!encoded) return err("could not encode the approval request: " + encoded.error());
  // The limit applies to the encoded record, not to the command alone; a record of exactly the
  // maximum size passes.
  if (encoded->size() > kPendingApprovalMaxBytes) {
    return err("the " + record.method + " request is too large to record for approval (" +
               std::to_string(encoded->size()) + " bytes, the queue accepts " +
               std::to_string(kPendingApprovalMaxBytes) + "); shorten the command");
  }
  return std::move(*encoded);
}

Result<std::string> publish_pending_approval(const fs::path& data_dir, PendingApproval record) {
  for (const fs::path& dir : {pending_approvals_dir(data_dir), approval_decisions_dir(data_dir)}) {
    OTL_TRY(make_queue_dir(dir));
    ::chmod(dir.c_str(), 0700);  // best effort: the files themselves are 0600
  }
  // Each pass tries a fresh id, and the bound keeps a queue full of clashes from looping forever.
  for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
    std::string id = next_approval_id();
    // The id becomes part of a file name, so it is checked before a path is built. A bad one ends
    // the call instead of using up attempts.
    if (!is_valid_approval_id(id)) return err("generated an unsafe approval id `" + id + "`");
    const fs::path pending = pending_approval_path(data_dir, id);
    // The decision path must be free as well: a leftover decision under the same id would answer
    // this new request on the first poll.
    if (something_at(pending) || something_at(approval_decision_path(data_dir, id))) continue;
    record.id = id;
    // Encoded inside the loop because the id is part of the record. A record that is too large
    // returns at once, since another id would not help.
    OTL_ASSIGN(auto bytes, encode_pending_for_queue(record));
    auto written = write_whole(pending, id, bytes);
    if (written) return id;
    // Something at the path after a failed write means the id was taken between the check and the
    // write, so another is tried. Otherwise the failure is real and goes to the caller.
    if (something_at(pending)) continue;
    return written.take_err();
  }
  return err("could not choose a free approval id");
}

std::string approval_denial_message(std::string_view id, std::string_view method, std::string_view host_name,
                                    const Decision& decision) {
  std::string message = "Approval " + std::string(id) + " denied " + std::string(method) + " on " +
                        std::string(host_name) + "; nothing was run";
  if (decision.decided_by) {
    const std::string_view by = trim_unicode(*decision.decided_by);
    if (!by.empty()) message += " (decided by " + std::string(by) + ")";
  }
  if (decision.reason) {
    const std::string_view text = trim_unicode(*decision.reason);
    std::string kept;
    std::size_t chars = 0;
    // Cuts by character so that no multi-byte sequence is split: a reason of 250 two-byte
    // characters keeps 200 of them, or 400 bytes.
    for (std::size_t i = 0; i < text.size() && chars < kReasonMaxChars; ++chars) {
      char32_t c = 0;
      std::size_t len = decode_utf8_at(text, i, c);
      // A length of 0 marks a byte that cannot be decoded. Counting it as one byte keeps the loop
      // moving; U+FFFD only serves the control test, and the original byte is what gets copied.
      if (len == 0) len = 1, c = 0xFFFD;
      // Line breaks and other controls become spaces, so the reason cannot break up the message.
      if (is_control(c)) kept.push_back(' ');
      else kept.append(text.substr(i, len));
      i += len;
    }
    // Trimmed again because replaced controls and the cut can leave spaces at the ends. A reason
    // with nothing else left adds no colon.
    const std::string_view reason = trim_unicode(kept);
    if (!reason.empty()) message += ": " + std::string(reason);
  }
  return message;
}

// Returns proceed when the caller may run the method, answered when an error has already been sent
// and no second answer is due, and client_gone when nobody is left to answer. Except where no
// approval is needed, the request is published, announced, waited on and cleaned up in that order.
asio::awaitable<ApprovalOutcome> await_approval(BridgeCall& call, const AuditEntry& entry,
                                                const store::ConnectionProfile& profile,
                                                const ApprovalRequest& shown) {
  const std::string& method = entry.method;
  const BridgeMethodRow* row = find_bridge_method(method);
  // Parking needs both the ask mode and a method row that asks for it; a method without a row is
  // not parked here.
  if (call.policy.mode != PolicyMode::ask || !row || !row->parks_for_approval) {
    co_return ApprovalOutcome::proceed;
  }

  PendingApproval record;
  record.method = method;
  record.request_id = entry.id;
  record.host_id = profile.id;
  record.host = profile.name;
  record.command = shown.command;
  record.cwd = shown.cwd;
  record.dest = shown.dest;
  record.ttl_sec = shown.ttl_sec;
  record.display = shown.display;
  record.created_at = now_millis();
  const fs::path data_dir = call.data_dir();
  auto publish = [data_dir, record] { return publish_pending_approval(data_dir, record); };
  auto published = co_await runtime().run_blocking(std::move(publish));
  // A request that cannot be recorded cannot be decided by anyone, so it is refused and audited as
  // denied rather than run.
  if (!published) {
    AuditEntry failed = entry;
    audit_mark_denied(failed, "policy_error");
    co_await audit(call, std::move(failed));
    send_bridge_error(*call.queue, call.id(), "internal", "Could not record the approval request: " + published.error());
    co_return ApprovalOutcome::answered;
  }
  const std::string id = std::move(*published);

  // By now the pending file exists, so the notice that follows points to a request that can really
  // be decided. The audit line is written before the client hears of it.
  AuditEntry requested = approval_line(entry, id);
  requested.decision = "pending";
  audit_set_reason(requested, "approval_requested");
  co_await audit(call, std::move(requested));
  send_bridge_notice(*call.queue, call.id(),
                     "Approval required; a human must approve this request in the app's Approvals panel");

  const std::chrono::seconds timeout(call.policy.approval_timeout_sec);
  // An asio awaitable does not start until it is awaited, so the time limit begins at the combined
  // wait below, after the audit and the notice.
  auto decided = poll_decision(data_dir, id, timeout);
  auto left = client_left(call.reader);
  // The first wait to finish cancels the other. Both give a WaitResult, so the variant holds the
  // same type twice and the visit takes whichever is set.
  auto ended = co_await (std::move(decided) || std::move(left));
  WaitResult result = std::visit([](auto& r) { return std::move(r); }, ended);

  // Runs for every ending, before the switch returns. The decision is already held in result, so
  // removing its file loses nothing.
  auto remove = [data_dir, id] { remove_approval_files(data_dir, id); };
  co_await runtime().run_blocking(std::move(remove));

  AuditEntry line = approval_line(entry, id);
  switch (result.end) {
    case WaitEnd::decided:
      // Only this branch lets the method run after a wait, and the grant is audited before the
      // caller continues.
      if (result.decision.allow) {
        audit_mark_allowed(line, "approval_granted");
        audit_set_decided_by(line, result.decision.decided_by);
        co_await audit(call, std::move(line));
        co_return ApprovalOutcome::proceed;
      }
      audit_mark_denied(line, "approval_denied");
      audit_set_decided_by(line, result.decision.decided_by);
      co_await audit(call, std::move(line));
      send_bridge_error(*call.queue, call.id(), "policy_denied",
                        approval_denial_message(id, method, profile.name, result.decision));
      co_return ApprovalOutcome::answered;
    case WaitEnd::timed_out:
      // Silence counts as a refusal: the line is audited as denied and the client is told that
      // nothing ran.
      audit_mark_denied(line, "approval_timeout");
      co_await audit(call, std::move(line));
      send_bridge_error(*call.queue, call.id(), "approval_timeout",
                        "Approval " + id + " was not decided within " + std::to_string(call.policy.approval_timeout_sec) +
                            "s, so " + method + " on " + profile.name + " was not run");
      co_return ApprovalOutcome::answered;
    case WaitEnd::cancelled:
      // The host's stop ends the wait too: the agent loses access, and hears so.
      if (call.bridge && call.bridge->stop->stopped()) {
        audit_mark_denied(line, "approval_abandoned");
        co_await audit(call, std::move(line));
        send_bridge_error(*call.queue, call.id(), "policy_denied",
                          "Approval " + id + " was not decided before the agent service stopped, so " + method + " on " +
                              profile.name + " was not run");
        co_return ApprovalOutcome::answered;
      }
      // The client left without a decision, so the line stays pending instead of denied, and no
      // error is sent because nobody is waiting for one.
      line.decision = "pending";
      audit_set_reason(line, "approval_cancelled");
      co_await audit(call, std::move(line));
      co_return ApprovalOutcome::client_gone;
  }
  co_return ApprovalOutcome::answered;
}

}  // namespace otl::agent
