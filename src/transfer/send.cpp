/*
 * Uploads cached copies to a remote directory over SFTP in three stages. transfer_plan_send looks
 * at the directory and the target names and stores a plan; execute_send_plan combines the plan
 * with the user's decisions, registers one job per file to send and starts them; send_cached_copy
 * runs one job. A job writes to a temporary file beside the target and renames it into place at
 * the end, so a partial upload does not appear under the target name. The stages are separated in
 * time, so the later ones test entries, cached copies and targets again.
 */
#include "otl/transfer/send.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <map>
#include <set>

#include "otl/state/app_state.hpp"
#include "otl/core/clock.hpp"
#include "otl/core/error.hpp"
#include "otl/core/io.hpp"
#include "otl/core/text.hpp"
#include "otl/files/errors.hpp"
#include "otl/files/transfer.hpp"
#include "otl/session/registry.hpp"
#include "otl/transfer/engine.hpp"
#include "otl/transfer/paths.hpp"

namespace otl::transfer {
namespace {

using namespace asio::experimental::awaitable_operators;

// Indexed by the number of the SendAction, so the order here has to follow the enum.
constexpr std::array<std::string_view, 3> kSendActions = {"skip", "overwrite", "rename"};
// Blocks read from the cached copy in one hop to the blocking pool.
constexpr int kBlocksPerRead = 16;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Comparing with kMax - b keeps the test itself from wrapping: kMax - 1 and 5 give kMax, not 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// The attributes come from lstat, so a link to a directory is a "symlink". Without permission bits
// the kind cannot be told and the answer is "file".
std::string_view kind_of(const ssh::SftpAttributes& a) {
  if (a.permissions && a.is_symlink()) return "symlink";
  if (a.permissions && a.is_directory()) return "dir";
  return "file";
}

// A directory whose permission bits the server leaves out is not accepted, the opposite of the
// lenient reading in kind_of.
bool is_plain_directory(const ssh::SftpAttributes& a) { return a.permissions && a.is_directory(); }

// Whether the cached copy is a regular file of the size, found without following a link.
bool cached_copy_matches(const std::filesystem::path& path, std::uint64_t size) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
}

// The session's SFTP channel for a connection, or the coded failure of the look-up.
asio::awaitable<Result<std::shared_ptr<ssh::SftpSession>>> sftp_of(TransferStation& station,
                                                                   const std::string& connection_id) {
  auto app = attached_app_state(station);
  if (!app) co_return err(classify_remote_transfer_error(app.error()));
  auto session = co_await session::lookup_session((*app)->sessions, connection_id);
  if (!session) co_return err(classify_remote_transfer_error(session.error()));
  if (!session->sftp) co_return err(coded("sftp", "SFTP session is not available"));
  co_return session->sftp;
}

// A probe that keeps the server's failure for the send job's own mappings: nothing when the
// path does not exist.
asio::awaitable<ssh::Expected<std::optional<ssh::SftpAttributes>>> probe(ssh::SftpSession& sftp, std::string path) {
  auto attrs = co_await sftp.lstat(std::move(path));
  if (attrs) co_return std::optional<ssh::SftpAttributes>(std::move(*attrs));
  // Absence is an empty optional and not an error, so callers can tell a free name from a failed
  // look-up.
  if (files::is_no_such_file(attrs.error())) co_return std::optional<ssh::SftpAttributes>();
  co_return attrs.error();
}

// What the plan command checks of its entries under the state lock: the disk is read, so
// this runs on the blocking pool.
Result<std::vector<TransferEntry>> chosen_entries(TransferStation& station, const std::vector<std::string>& ids) {
  // Entries come back in the order of the ids, a repeated id counting once: a, b, a gives a and b.
  // The first entry that fails a test fails the whole choice.
  std::vector<TransferEntry> chosen;
  std::set<std::string> seen;
  auto state = station.lock_state();
  for (const auto& id : ids) {
    if (!seen.insert(id).second) continue;
    const TransferEntry* entry = state->find_entry(id);
    if (!entry) return err("ENOENT: Transfer entry " + id + " not found");
    if (entry->status != EntryStatus::ready) return err("EINVAL: Transfer entry " + id + " is not ready");
    if (!cached_copy_matches(station_paths::cached_copy(state->active_dir, entry->id, entry->cache_file),
                             entry->size)) {
      return err("ENOENT: Cached copy for " + id + " is missing");
    }
    // Copied, because the pointer from find_entry may be used only while the state lock is held.
    chosen.push_back(*entry);
  }
  return chosen;
}

// One job of an execution, as step 4 chose it.
struct Chosen {
  // Points into the plan held by execute_send_plan, so a Chosen must not outlive that plan or see
  // its items move.
  const SendPlanItem* item = nullptr;
  std::string name;
  std::string target_path;
  bool overwrite = false;
  std::uint64_t size = 0;
};

// The upload file of a send job on the host.
struct Upload {
  std::shared_ptr<ssh::SftpSession> sftp;
  std::string path;
  // Set only while the remote file is open; the path stays known after the close, for the rename
  // or the removal.
  std::optional<ssh::SftpHandle> handle;

  asio::awaitable<void> close() {
    // The handle is taken out before the wait, so a second close() does nothing.
    if (handle) (void)co_await sftp->close(*std::exchange(handle, std::nullopt));
  }
  asio::awaitable<void> remove() { (void)co_await sftp->remove(path); }
  // Closes before removing, as some servers do not delete an open file. Both results are ignored:
  // the job already has an outcome, and a failed clean-up must not replace it.
  asio::awaitable<void> discard() {
    co_await close();
    co_await remove();
  }
};

// The flag tells of a cancel at once; the second test also stops a job that was finished by
// another route without the flag.
bool should_stop(TransferStation& station, const std::string& job_id, const std::atomic<bool>& cancel) {
  return cancel.load(std::memory_order_acquire) || !job_is_active(station, job_id);
}

// The cached copy while it is read, owned by the job task and used from the blocking pool.
struct CachedReader {
  int fd = -1;
  // Covers the ways out that do not reach the explicit close in send_steps.
  ~CachedReader() {
    if (fd >= 0) ::close(fd);
  }
};

// Up to kBlocksPerRead blocks of the cached copy; an empty list at the end, or the errno.
struct ReadBlocks {
  // May hold blocks together with an error: those read before the failure are still handed over.
  std::vector<std::string> blocks;
  int error = 0;
};

ReadBlocks read_blocks(CachedReader& reader) {
  ReadBlocks out;
  for (int i = 0; i < kBlocksPerRead; ++i) {
    // A copy of two and a half blocks gives two full blocks and a half one, and the call after
    // that gives an empty list.
    std::string block(kCopyBufferBytes, '\0');
    const ssize_t got = read_full(reader.fd, block.data(), block.size());
    if (got < 0) {
      out.error = errno;
      return out;
    }
    const auto filled = static_cast<std::size_t>(got);
    if (filled == 0) break;
    block.resize(filled);
    out.blocks.push_back(std::move(block));
    // A short block is taken as the end of the file for this call, which saves one more read.
    if (filled < kCopyBufferBytes) break;
  }
  return out;
}

}  // namespace

std::string_view to_string(SendAction v) { return kSendActions[static_cast<std::size_t>(v)]; }

void read_value(const json::Node& node, SendAction& out) {
  if (node.kind != json::Node::Kind::string) json::fail_type(node, "a string");
  for (std::size_t i = 0; i < kSendActions.size(); ++i) {
    if (node.string == kSendActions[i]) {
      out = static_cast<SendAction>(i);
      return;
    }
  }
  json::fail_at(node, "unknown variant `" + node.string + "`, expected one of `skip`, `overwrite`, `rename`");
}

// Gives one spelling for a directory: "/srv//in/./" becomes "/srv/in" and "//" becomes "/". A ".."
// is refused and not resolved, because taking the parent by text gives another directory when the
// path runs through a link.
Result<std::string> normalize_target_dir(std::string_view text) {
  const std::string_view dir = trim_unicode(text);
  if (dir.empty()) return err("EINVAL: Remote target directory must not be empty");
  if (dir.find('\0') != std::string_view::npos) return err("EINVAL: Remote path must not contain a NUL byte");
  if (!dir.starts_with('/')) return err("EINVAL: Remote target directory must be an absolute POSIX path");
  std::string normal;
  std::size_t start = 0;
  // start goes one past the size after the last piece, which ends the loop. The equal case still
  // runs, for the empty piece behind a trailing slash.
  while (start <= dir.size()) {
    std::size_t end = dir.find('/', start);
    if (end == std::string_view::npos) end = dir.size();
    const auto piece = dir.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return err("EINVAL: Refusing a remote path that contains a '..' component");
    normal.push_back('/');
    normal.append(piece);
  }
  return normal.empty() ? std::string("/") : normal;
}

asio::awaitable<Result<SendPlan>> transfer_plan_send(std::shared_ptr<TransferStation> station,
                                                     std::string connection_id, std::string target_dir,
                                                     std::vector<std::string> entry_ids) {
  if (entry_ids.empty()) co_return err("EINVAL: No entries were selected");
  OTL_CO_ASSIGN(auto dir, normalize_target_dir(target_dir));
  OTL_CO_ASSIGN(auto sftp, co_await sftp_of(*station, connection_id));

  auto dir_attrs = co_await lstat_transfer_path(*sftp, dir);
  if (!dir_attrs) co_return err(dir_attrs.error());
  if (!*dir_attrs) co_return err("ENOENT: " + dir + ": target directory not found");
  if (!is_plain_directory(**dir_attrs)) co_return err("EINVAL: " + dir + " is not a plain remote directory");

  // Takes the state lock and reads the disk, so it leaves the coroutine's thread; the closure
  // holds the station alive meanwhile.
  auto check = [station, entry_ids] { return chosen_entries(*station, entry_ids); };
  OTL_CO_ASSIGN(auto entries, co_await runtime().run_blocking(std::move(check)));

  SendPlan plan;
  plan.connection_id = connection_id;
  plan.target_dir = dir;
  for (const auto& entry : entries) {
    // The name on the host may differ from the entry's own, since reserved characters are
    // replaced: "a:b" is planned as "a_b".
    OTL_CO_ASSIGN(auto name, validate_target_file_name(entry.name));
    SendPlanItem item;
    item.entry_id = entry.id;
    item.size = entry.size;
    item.target_path = join_remote_path(dir, name);
    auto attrs = co_await lstat_transfer_path(*sftp, item.target_path);
    if (!attrs) co_return err(attrs.error());
    item.exists = attrs->has_value();
    if (item.exists) item.kind = std::string(kind_of(**attrs));
    // The kind is empty when the name is free, so overwriting counts as allowed there too.
    item.overwrite_allowed = item.kind != "dir";
    item.suggested_name = suggest_unique_name(name, 1);
    // With "a.txt" and "a (1).txt" taken, the second probe finds "a (2).txt" free. When
    // kMaxSuggestionProbes names are taken, the last one tried stays as the suggestion; the send
    // job looks at its target again, so a taken name is still caught.
    if (item.exists) {
      for (std::uint64_t n = 1; n <= kMaxSuggestionProbes; ++n) {
        item.suggested_name = suggest_unique_name(name, n);
        const auto candidate = join_remote_path(dir, item.suggested_name);
        auto taken = co_await lstat_transfer_path(*sftp, candidate);
        if (!taken) co_return err(taken.error());
        if (!taken->has_value()) break;
      }
    }
    // Moved only now, because the probes above build their candidates from name.
    item.name = std::move(name);
    plan.items.push_back(std::move(item));
  }

  plan.plan_id = new_transfer_id("plan");
  plan.created_at = now_millis();
  // Taken after the last wait, so the lock is not held across a suspension. The clearing test and
  // the insertion share it, so no clear can begin between them.
  auto state = station->lock_state();
  if (state->clearing) co_return err("EBUSY: Transfer station is being cleared");
  state->plans[plan.plan_id] = plan;
  co_return plan;
}

// Tests everything before it changes anything: an error return leaves the plan stored and no job
// created, so the same plan can be executed again with other decisions. It takes locks and reads
// file attributes from disk, so it may block.
Result<SendBatchResult> execute_send_plan(std::shared_ptr<TransferStation> station, const std::string& plan_id,
                                          const std::vector<SendDecision>& decisions) {
  // Held to the end, so that steps under the same lock, such as requeue_fetch, cannot run between
  // the tests and the creation of the jobs, although the state lock is released in between.
  auto operations = station->lock_operations();
  SendPlan plan;
  {
    auto state = station->lock_state();
    if (state->shutting_down) return err("EBUSY: Transfer station is shutting down");
    if (state->clearing) return err("EBUSY: Transfer station is being cleared");
    auto it = state->plans.find(plan_id);
    if (it == state->plans.end()) return err("ENOENT: Send plan not found or already executed");
    plan = it->second;
  }

  // Holds pointers into decisions, which stays alive for the whole call.
  std::map<std::string, const SendDecision*> chosen_by_entry;
  for (const auto& d : decisions) {
    const bool known = std::any_of(plan.items.begin(), plan.items.end(),
                                   [&](const SendPlanItem& item) { return item.entry_id == d.entry_id; });
    if (!known) return err("EINVAL: Decision for unknown entry " + d.entry_id);
    chosen_by_entry[d.entry_id] = &d;  // a later decision replaces an earlier one
  }

  // The entries are tested again because time has passed since the plan. The sizes come from the
  // index as it is now, not from the plan.
  std::map<std::string, std::uint64_t> sizes;
  {
    auto state = station->lock_state();
    for (const auto& item : plan.items) {
      const TransferEntry* entry = state->find_entry(item.entry_id);
      if (!entry) return err("ENOENT: Entry " + item.entry_id + " not found");
      if (entry->status != EntryStatus::ready) return err("EINVAL: Entry " + item.entry_id + " is not ready");
      if (!cached_copy_matches(station_paths::cached_copy(state->active_dir, entry->id, entry->cache_file),
                               entry->size)) {
        return err("ENOENT: Cached copy for " + item.entry_id + " is missing or changed");
      }
      sizes[item.entry_id] = entry->size;
    }
  }

  std::vector<Chosen> sends;
  std::uint32_t skipped = 0;
  for (const auto& item : plan.items) {
    auto found = chosen_by_entry.find(item.entry_id);
    Chosen c{&item, item.name, {}, false, sizes[item.entry_id]};
    // Without a decision, a free name is sent as planned and a taken one is skipped, so nothing is
    // replaced unasked.
    if (found == chosen_by_entry.end()) {
      if (item.exists) {
        ++skipped;
        continue;
      }
    } else {
      const SendDecision& d = *found->second;
      switch (d.action) {
        case SendAction::skip:
          ++skipped;
          continue;
        case SendAction::overwrite:
          // When the name was free at planning time, overwrite stays false. A file that appears
          // there later then makes the job fail with ECONFLICT, as the user did not agree to
          // replace it.
          if (item.exists) {
            if (item.kind != "file" && item.kind != "symlink") {
              return err("EEXIST: A directory or special file cannot be replaced by an upload");
            }
            c.overwrite = true;
          }
          break;
        case SendAction::rename: {
          // A missing or blank new name falls back to the suggestion of the plan.
          const bool given = d.new_name && !trim_unicode(*d.new_name).empty();
          OTL_ASSIGN(c.name, validate_target_file_name(given ? *d.new_name : item.suggested_name));
          break;
        }
      }
    }
    // Built from c.name, which a rename decision may have changed; the path in the plan item would
    // then be the old one.
    c.target_path = join_remote_path(plan.target_dir, c.name);
    sends.push_back(std::move(c));
  }

  SendBatchResult result;
  result.batch_id = new_transfer_id("batch");
  const auto now = now_millis();
  {
    // Jobs and batch are registered under one lock and before a task is started, so a job that
    // ends quickly finds the batch with its full list of ids.
    auto state = station->lock_state();
    TransferBatch batch;
    batch.skipped = skipped;
    for (const auto& c : sends) {
      TransferJob job{new_transfer_id("job"),
                      c.item->entry_id,
                      JobKind::send,
                      plan.connection_id,
                      JobState::queued,
                      0,
                      c.size,
                      std::nullopt,
                      result.batch_id,
                      now,
                      now};
      JobSlot slot;
      slot.job = job;
      slot.send_target =
          SendTarget{c.item->entry_id, plan.connection_id, plan.target_dir, c.target_path, c.name, c.overwrite};
      state->jobs.emplace(job.id, std::move(slot));
      batch.job_ids.insert(job.id);
      result.job_ids.push_back(job.id);
      broadcast_transfer_event(state->subscribers, event::JobStateChanged{job});
    }
    // A batch without jobs has no last job to report its end, so the event is sent here: three
    // skipped files give counts of 0, 0, 0 and 3, and no batch is stored.
    if (!sends.empty()) {
      state->batches.emplace(result.batch_id, std::move(batch));
    } else {
      broadcast_transfer_event(state->subscribers, event::BatchDone{result.batch_id, 0, 0, 0, skipped});
    }
    // A plan runs once; a second call with the same id gets ENOENT.
    state->plans.erase(plan_id);
  }
  // Started after the state lock is released, while the operation lock is still held.
  for (const auto& id : result.job_ids) spawn_transfer_job(station, id, plan.connection_id);
  return result;
}

// Makes the same tests as cached_copy_matches but names the one that failed; an empty result means
// the copy fits. With 100 in the index and 90 bytes on disk the code is ESIZE.
std::optional<TransferError> check_cached_copy(const std::filesystem::path& path, std::uint64_t expected) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return make_transfer_error("ENOENT", "Cached copy is missing");
  if (!S_ISREG(st.st_mode)) return make_transfer_error("EINVAL", "Cached copy is not a plain file");
  const auto actual = static_cast<std::uint64_t>(st.st_size);
  if (actual != expected) {
    return make_transfer_error("ESIZE", "Cached copy size " + std::to_string(actual) + " does not match index size " +
                                            std::to_string(expected));
  }
  return std::nullopt;
}

namespace {

// Steps 2 to 13 of a send: what the job came to. Every way out names its outcome as a value,
// so the one finish happens in send_cached_copy.
asio::awaitable<JobOutcome> send_steps(std::shared_ptr<TransferStation> station, std::string job_id, SendTarget target,
                                       std::shared_ptr<std::atomic<bool>> cancel) {
  // The job may have waited in the queue, so entry, cached copy, directory and target are looked
  // at afresh before a remote file is created.
  auto entry = clone_transfer_entry(*station, target.entry_id);
  if (!entry) co_return JobFailed{make_transfer_error("ENOENT", "Transfer entry no longer exists")};
  if (entry->status == EntryStatus::missing) {
    co_return JobFailed{make_transfer_error("ENOENT", "Cached copy is missing")};
  }
  const auto cached = station_paths::cached_copy(station_active_dir(*station), entry->id, entry->cache_file);
  auto check = [cached, size = entry->size] { return check_cached_copy(cached, size); };
  if (auto bad = co_await runtime().run_blocking(std::move(check)); bad) co_return JobFailed{*bad};

  auto sftp = co_await sftp_of(*station, target.connection_id);
  if (!sftp) co_return JobFailed{transfer_error_from_text(sftp.error())};

  auto dir = co_await probe(**sftp, target.target_dir);
  if (!dir) co_return JobFailed{sftp_open_error("stat", target.target_dir, dir.error())};
  if (!*dir) {
    co_return JobFailed{make_transfer_error("ENOENT", target.target_dir + " no longer exists")};
  }
  if (!is_plain_directory(**dir)) {
    co_return JobFailed{make_transfer_error("EINVAL", target.target_dir + " is not a plain remote directory")};
  }

  auto before = co_await probe(**sftp, target.target_path);
  if (!before) co_return JobFailed{sftp_open_error("stat", target.target_path, before.error())};
  if (*before && (*before)->permissions && (*before)->is_directory()) {
    co_return JobFailed{make_transfer_error("EEXIST", target.target_path + " is a directory")};
  }
  // Ends the job before any data is sent; the same test runs again after the upload.
  if (*before && !target.overwrite) {
    co_return JobFailed{
        make_transfer_error("ECONFLICT", target.target_path + " already exists; choose skip, overwrite or rename")};
  }

  // The temporary file is created exclusively: a name someone else holds in the folder (a
  // link planted there above all) is stepped over, never opened or followed.
  Upload upload{*sftp, {}, std::nullopt};
  for (int attempt = 0; attempt < files::kTempNameTries && !upload.handle; ++attempt) {
    // The names tried end in the job id, then in the id with "-1", "-2" and so on.
    const std::string suffix = attempt == 0 ? job_id : job_id + "-" + std::to_string(attempt);
    upload.path = sibling_temp_path(target.target_path, kPartFilePrefix, suffix);
    auto opened = co_await upload.sftp->open(upload.path, ssh::SFTP_WRITE | ssh::SFTP_CREAT | ssh::SFTP_EXCL);
    if (opened) {
      upload.handle = std::move(*opened);
      break;
    }
    // A version 3 server reports a taken name only as a failure: look whether it is one.
    if (auto taken = co_await upload.sftp->lstat(upload.path); !taken) {
      // Nothing could be found at the name, so the open failed for another reason. The error of
      // the open is reported, not that of the look-up.
      co_return JobFailed{sftp_open_error("create temp", upload.path, opened.error())};
    }
  }
  if (!upload.handle) {
    co_return JobFailed{make_transfer_error("EEXIST", "Every temporary name tried beside " + target.target_path +
                                                          " is taken")};
  }

  auto reader = std::make_shared<CachedReader>();
  auto open_cached = [reader, cached]() -> int {
    // O_NOFOLLOW makes the open fail if the file was exchanged for a link after check_cached_copy.
    // errno belongs to the thread, so it is returned from inside the closure.
    reader->fd = ::open(cached.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    return reader->fd < 0 ? errno : 0;
  };
  if (int e = co_await runtime().run_blocking(std::move(open_cached)); e) {
    co_await upload.discard();
    co_return JobFailed{transfer_error_from_text(local_transfer_io_error("open cached copy", cached, e))};
  }

  // The copy: the cancel test before every block, the write, the count and the progress. The
  // blocks of one read go to the writer in one hand-off, and the next read runs meanwhile.
  auto writer = upload.sftp->open_writer(*upload.handle);
  ProgressThrottle throttle;
  std::uint64_t bytes = 0;
  // Set once the job is to end early. The loop only records the outcome, so closing and removing
  // happen in one place behind it.
  std::optional<JobOutcome> stopped;
  bool at_end = false;
  auto read_some = [reader] { return read_blocks(*reader); };
  auto first = read_some;
  ReadBlocks got = co_await runtime().run_blocking(std::move(first));
  bool fresh = true;  // `got` was read after the last write and its progress
  // A copy of 20 full blocks runs as follows: 16 are read, then written while the other 4 are
  // read; those 4 are written while the next read finds the end. That empty result is not fresh,
  // so one more read confirms the end and the loop stops.
  while (!stopped && !at_end) {
    if (got.blocks.empty() && got.error == 0 && !fresh) {
      // The end was met while the last blocks were written: a copy that grew meanwhile counts,
      // so the end is looked for once more.
      auto again = read_some;
      got = co_await runtime().run_blocking(std::move(again));
      fresh = true;
      continue;
    }
    std::string batch;
    for (auto& block : got.blocks) {
      // A stop in the middle drops the whole batch, including blocks already joined, as the write
      // below needs stopped to be empty.
      if (should_stop(*station, job_id, *cancel)) {
        stopped = JobCancelled{};
        break;
      }
      batch.append(block);
    }
    // Error and emptiness are kept apart because got is cleared here and refilled by the read that
    // runs beside the write.
    const int read_error = got.error;
    const bool nothing = got.blocks.empty();
    const bool more = !stopped && read_error == 0;
    got = ReadBlocks{};
    if (!stopped && !batch.empty()) {
      const auto n = batch.size();
      ssh::Expected<void> written;
      if (more) {
        auto next = read_some;
        // Waits for both sides: the first value is the next read, the second the result of the
        // write. At most one batch is being written while one more is held in memory.
        auto both = co_await (runtime().run_blocking(std::move(next)) && writer->write(std::move(batch)));
        got = std::move(std::get<0>(both));
        written = std::move(std::get<1>(both));
        fresh = false;
      } else {
        written = co_await writer->write(std::move(batch));
      }
      if (!written) {
        stopped = JobFailed{sftp_io_error("write", upload.path, written.error())};
        break;
      }
      bytes = saturating_add(bytes, n);
      report_job_progress(throttle, *station, job_id, entry->id, bytes);
    }
    if (stopped) break;
    // Looked at only after the blocks read before the error have been written.
    if (read_error) {
      stopped = JobFailed{transfer_error_from_text(local_transfer_io_error("read cached copy", cached, read_error))};
    } else if (nothing) {
      // A last look at the flag, which also gives an empty copy, with no block to test, its chance
      // to be cancelled.
      if (should_stop(*station, job_id, *cancel)) {
        stopped = JobCancelled{};
      } else {
        at_end = true;
      }
    }
  }
  // Every write is acknowledged before the count is trusted and the file closed.
  if (!stopped) {
    if (auto flushed = co_await writer->finish(); !flushed) {
      stopped = JobFailed{sftp_io_error("write", upload.path, flushed.error())};
    }
  }
  // Dropped before the handle it was opened on is closed, on success and failure alike.
  writer.reset();
  auto close_cached = [reader] {
    // The descriptor is set to -1 so that the destructor does not close the same number again,
    // which may by then belong to another file.
    if (reader->fd >= 0) ::close(std::exchange(reader->fd, -1));
  };
  co_await runtime().run_blocking(std::move(close_cached));
  if (stopped) {
    co_await upload.discard();
    co_return std::move(*stopped);
  }
  // Catches a cached copy that changed while it was read: an entry of 100 bytes that grew to 120
  // is sent in full and then refused, and the temporary file is removed.
  if (bytes != entry->size) {
    co_await upload.discard();
    co_return JobFailed{make_transfer_error("ESIZE", "Sent " + std::to_string(bytes) +
                                                         " bytes but the cached copy was expected to be " +
                                                         std::to_string(entry->size) + " bytes")};
  }
  // A server may report a failed write only at the close, so this result counts. The handle is
  // emptied first, which leaves only the file to remove on failure.
  if (auto closed = co_await upload.sftp->close(*std::exchange(upload.handle, std::nullopt)); !closed) {
    co_await upload.remove();
    co_return JobFailed{sftp_io_error("close", upload.path, closed.error())};
  }
  // The last point where a cancel stops the work. From here the target itself is changed, and the
  // steps run through so that it is not left half replaced.
  if (should_stop(*station, job_id, *cancel)) {
    co_await upload.remove();
    co_return JobCancelled{};
  }

  // The target is looked at again because it may have appeared, gone or changed its kind during
  // the upload; the earlier result in before is out of date.
  auto after = co_await probe(*upload.sftp, target.target_path);
  if (!after) {
    co_await upload.remove();
    co_return JobFailed{sftp_open_error("stat", target.target_path, after.error())};
  }
  if (!*after) {
    if (auto moved = co_await upload.sftp->rename(upload.path, target.target_path); !moved) {
      co_await upload.remove();
      co_return JobFailed{sftp_open_error("rename", target.target_path, moved.error())};
    }
  } else if ((*after)->permissions && (*after)->is_directory()) {
    co_await upload.remove();
    co_return JobFailed{make_transfer_error("EEXIST", target.target_path + " is a directory")};
  } else if (!target.overwrite) {
    co_await upload.remove();
    co_return JobFailed{make_transfer_error("ECONFLICT", target.target_path + " appeared during upload")};
  } else {
    // The replaced file waits as the backup until the upload holds its name.
    const auto backup = sibling_temp_path(target.target_path, kBackupFilePrefix, job_id);
    // A version 3 rename refuses a name that exists, so the old file has to move away first.
    // Between the two renames nothing holds the target name. If this step fails, the target has
    // not been touched.
    if (auto saved = co_await upload.sftp->rename(target.target_path, backup); !saved) {
      co_await upload.remove();
      co_return JobFailed{sftp_open_error("backup", target.target_path, saved.error())};
    }
    auto replaced = co_await upload.sftp->rename(upload.path, target.target_path);
    // The upload is already in place, so a backup that cannot be removed does not fail the job.
    if (replaced) {
      (void)co_await upload.sftp->remove(backup);
    } else {
      co_await upload.remove();
      // Puts the old file back under its name. If that works, the job reports only the failed
      // replacement.
      auto restored = co_await upload.sftp->rename(backup, target.target_path);
      if (restored) {
        co_return JobFailed{sftp_open_error("replace", target.target_path, replaced.error())};
      }
      // The old content now exists only under the backup name, so the message gives that path
      // along with both errors, for a recovery by hand.
      co_return JobFailed{make_transfer_error(
          "EIO", "Replace failed for " + target.target_path + ": " + files::sftp_error_description(replaced.error()) +
                     "; rollback failed: " + files::sftp_error_description(restored.error()) +
                     "; original retained at " + backup)};
    }
  }
  co_return JobCompleted{bytes};
}

}  // namespace

asio::awaitable<void> send_cached_copy(std::shared_ptr<TransferStation> station, std::string job_id) {
  // A job that is no longer registered, or one without a send target, returns here without an
  // outcome being recorded.
  auto slot = lookup_job_slot(*station, job_id);
  if (!slot || !slot->send_target) co_return;
  auto outcome = co_await send_steps(station, job_id, *slot->send_target, slot->cancel);
  // The finish writes the index: on the blocking pool.
  auto complete = [station, job_id, outcome = std::move(outcome)] { complete_transfer_job(*station, job_id, outcome); };
  // Waited for, so the coroutine ends only after the outcome has been handed to
  // complete_transfer_job.
  co_await runtime().run_blocking(std::move(complete));
}

}  // namespace otl::transfer
