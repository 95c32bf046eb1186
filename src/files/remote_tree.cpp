// The bounded recursive removal of a remote tree: a check pass, then the removal pass, each a
// walk in listing order whose requests are pipelined and, for a large tree, spread over extra
// SFTP sessions of the same connection.
#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "otl/core/result.hpp"
#include "otl/files/errors.hpp"
#include "otl/files/records.hpp"
#include "otl/files/remote.hpp"

namespace otl::files {

namespace {

using namespace asio::experimental::awaitable_operators;

using Listing = ssh::Expected<std::vector<ssh::SftpEntry>>;
using Attrs = ssh::Expected<ssh::SftpAttributes>;

std::uint32_t saturating_next(std::uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

std::string missing(const std::string& path) { return "ENOENT: " + path + ": no such file or directory"; }

// How many removals may be out past the earliest one not answered yet, in the walk's order,
// over all sessions together; once that many are, the walk waits until half of them are
// answered. After a refusal no more are sent; fewer than this many sent behind it may have
// been carried out.
constexpr std::uint64_t kRemovalWindow = 128;

// A tree whose check pass meets more entries than this is worked on over more sessions: a
// server process serves one session's requests one after another, and for a large tree that
// process, not the round trips, is the limit. Smaller trees keep to the session's own.
constexpr std::uint32_t kSpreadAfter = 300;
constexpr std::size_t kHelperSessions = 3;

// Awaits tasks[from, to) side by side; their results in order.
template <class T>
asio::awaitable<std::vector<T>> gather(std::vector<asio::awaitable<T>>& tasks, std::size_t from, std::size_t to) {
  std::vector<T> out;
  if (to - from == 1) {
    out.push_back(co_await std::move(tasks[from]));
    co_return out;
  }
  const std::size_t mid = from + (to - from) / 2;
  auto left = gather(tasks, from, mid);
  auto right = gather(tasks, mid, to);
  auto both = co_await (std::move(left) && std::move(right));
  out = std::move(std::get<0>(both));
  for (auto& r : std::get<1>(both)) out.push_back(std::move(r));
  co_return out;
}

asio::awaitable<Sftp> open_helper(std::shared_ptr<ssh::Connection> connection) {
  auto opened = co_await connection->open_sftp();
  if (!opened) co_return Sftp();
  co_return std::move(*opened);
}

// The SFTP sessions one removal works over: the session's own first, then those it opened for
// itself, which end with it (on success, failure, or when the removal is dropped).
class TreeSessions {
 public:
  explicit TreeSessions(const session::SessionRef& session) : client_(session.client), all_{session.sftp} {}
  ~TreeSessions() {
    for (std::size_t i = 1; i < all_.size(); ++i) all_[i]->close_now();
  }
  TreeSessions(const TreeSessions&) = delete;
  TreeSessions& operator=(const TreeSessions&) = delete;

  const Sftp& own() const { return all_.front(); }
  const std::vector<Sftp>& all() const { return all_; }

  // Opens the extra sessions, once, all at once. One the server refuses (its limit of
  // sessions, say) is done without.
  asio::awaitable<void> widen() {
    if (widened_ || !client_) co_return;
    widened_ = true;
    auto held = co_await client_->lock.lock();
    std::vector<asio::awaitable<Sftp>> opens;
    for (std::size_t i = 0; i < kHelperSessions; ++i) opens.push_back(open_helper(client_->connection));
    auto opened = co_await gather(opens, 0, opens.size());
    for (auto& s : opened) {
      if (s) all_.push_back(std::move(s));
    }
  }

 private:
  std::shared_ptr<session::ClientHandle> client_;
  std::vector<Sftp> all_;
  bool widened_ = false;
};

asio::awaitable<std::vector<Listing>> list_on(Sftp sftp, std::vector<std::string> dirs) {
  const auto n = dirs.size();
  auto listed = co_await sftp->list_directories(std::move(dirs));
  if (listed) co_return std::move(*listed);
  co_return std::vector<Listing>(n, Listing(listed.error()));
}

// The listing of each directory, the directories dealt out over the sessions in turn and all
// read at once; a session's failure is the failure of each of its directories.
asio::awaitable<std::vector<Listing>> list_spread(const std::vector<Sftp>& sessions, std::vector<std::string> dirs) {
  const std::size_t n = std::min(sessions.size(), dirs.size());
  if (n <= 1) co_return co_await list_on(sessions.front(), std::move(dirs));
  std::vector<std::vector<std::string>> parts(n);
  for (std::size_t i = 0; i < dirs.size(); ++i) parts[i % n].push_back(std::move(dirs[i]));
  std::vector<asio::awaitable<std::vector<Listing>>> tasks;
  for (std::size_t k = 0; k < n; ++k) tasks.push_back(list_on(sessions[k], std::move(parts[k])));
  auto answers = co_await gather(tasks, 0, n);
  std::vector<Listing> out;
  out.reserve(dirs.size());
  std::vector<std::size_t> at(n, 0);
  for (std::size_t i = 0; i < dirs.size(); ++i) out.push_back(std::move(answers[i % n][at[i % n]++]));
  co_return out;
}

asio::awaitable<std::vector<Attrs>> lstat_on(Sftp sftp, std::vector<std::string> paths) {
  const auto n = paths.size();
  auto answers = co_await sftp->lstat_all(std::move(paths));
  if (answers) co_return std::move(*answers);
  co_return std::vector<Attrs>(n, Attrs(answers.error()));
}

// Fewer LSTATs than this are not split: another session's hand-off would cost more.
constexpr std::size_t kLeastLstatsEach = 16;

// LSTAT of every path, the paths cut into one run per session and all asked at once.
asio::awaitable<std::vector<Attrs>> lstat_spread(const std::vector<Sftp>& sessions, std::vector<std::string> paths) {
  const std::size_t n = std::clamp<std::size_t>(paths.size() / kLeastLstatsEach, 1, sessions.size());
  if (n == 1) co_return co_await lstat_on(sessions.front(), std::move(paths));
  const std::size_t each = (paths.size() + n - 1) / n;
  std::vector<asio::awaitable<std::vector<Attrs>>> tasks;
  std::size_t k = 0;
  for (std::size_t from = 0; from < paths.size(); from += each, ++k) {
    const std::size_t to = std::min(paths.size(), from + each);
    std::vector<std::string> part(std::make_move_iterator(paths.begin() + from), std::make_move_iterator(paths.begin() + to));
    tasks.push_back(lstat_on(sessions[k], std::move(part)));
  }
  auto answers = co_await gather(tasks, 0, tasks.size());
  std::vector<Attrs> out;
  out.reserve(paths.size());
  for (auto& part : answers) {
    for (auto& a : part) out.push_back(std::move(a));
  }
  co_return out;
}

// The children's own attributes (LSTAT), all asked at once; a failure of the channel is the
// failure of each.
asio::awaitable<std::vector<Result<std::optional<ssh::SftpAttributes>>>> lstat_children(
    const std::vector<Sftp>& sessions, const std::vector<std::string>& paths) {
  std::vector<Result<std::optional<ssh::SftpAttributes>>> out;
  out.reserve(paths.size());
  auto asked = paths;
  auto answers = co_await lstat_spread(sessions, std::move(asked));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const Attrs& a = answers[i];
    if (a) {
      out.emplace_back(std::optional<ssh::SftpAttributes>(*a));
    } else if (is_no_such_file(a.error())) {
      out.emplace_back(std::optional<ssh::SftpAttributes>());
    } else {
      out.emplace_back(err("SFTP lstat failed for " + paths[i] + ": " + sftp_error_description(a.error())));
    }
  }
  co_return out;
}

// What the walk needs of one directory: its children, and their own attributes when they
// were asked ahead.
struct ReadDirectory {
  Result<std::vector<std::string>> children = std::vector<std::string>{};
  // Of each child, the type the listing gave when it tells a name that is no directory.
  std::vector<std::optional<ssh::SftpAttributes>> listed;
  std::optional<std::vector<Result<std::optional<ssh::SftpAttributes>>>> attrs;
};

// A listing's attributes settle a child that is no directory of any kind: it is removed by its
// name whatever it is (a link included). A directory, or a type not given, is asked by LSTAT,
// so that a server whose listing follows links never leads the walk into a link's target.
std::optional<ssh::SftpAttributes> settled_by_listing(const ssh::SftpAttributes& attrs) {
  if (!attrs.permissions || sftp_attrs_are_dir(attrs)) return std::nullopt;
  return attrs;
}

// The attributes of each child: the listing's where they settle it, LSTAT for the others.
asio::awaitable<std::vector<Result<std::optional<ssh::SftpAttributes>>>> child_attrs(const std::vector<Sftp>& sessions,
                                                                                      const ReadDirectory& dir) {
  std::vector<std::string> asked;
  for (std::size_t k = 0; k < dir.children->size(); ++k) {
    if (!dir.listed[k]) asked.push_back((*dir.children)[k]);
  }
  std::vector<Result<std::optional<ssh::SftpAttributes>>> answers;
  if (!asked.empty()) answers = co_await lstat_children(sessions, asked);
  std::vector<Result<std::optional<ssh::SftpAttributes>>> out;
  out.reserve(dir.children->size());
  std::size_t at = 0;
  for (std::size_t k = 0; k < dir.children->size(); ++k) {
    if (dir.listed[k]) {
      out.emplace_back(dir.listed[k]);
    } else {
      out.push_back(std::move(answers[at++]));
    }
  }
  co_return out;
}

// How many directories are listed at once: the one the walk needs and those it will need next.
constexpr std::size_t kListAhead = 16;

// Reads the directories of the tree ahead of the walk, many at once and those it will reach
// first first, so that the round trips of one folder do not wait for those of the one before.
// It only reads. Its reading ends once the entries it has listed pass the walk's bound; from
// there each directory is read when the walk reaches it, as a walk of one folder at a time
// would.
class ReadAhead {
 public:
  explicit ReadAhead(const TreeSessions& sessions) : sessions_(sessions) {}

  // The directory at `path` (met at `depth`), read ahead or now, handed over once.
  asio::awaitable<ReadDirectory> take(std::string path, std::uint32_t depth) {
    if (auto it = ready_.find(path); it != ready_.end()) {
      auto out = std::move(it->second);
      ready_.erase(it);
      co_return out;
    }
    std::vector<Queued> batch;
    std::optional<Order> order;
    if (auto known = order_of_.find(path); known != order_of_.end()) {
      order = known->second;
      waiting_.erase(*order);
      order_of_.erase(known);
    } else if (!started_) {
      order = Order{};  // the root
    }
    started_ = true;
    batch.push_back(Queued{path, depth, std::move(order)});
    while (batch.size() < kListAhead && !waiting_.empty() && listed_ <= kTreeMaxEntries) {
      auto next = waiting_.begin();
      order_of_.erase(next->second.path);
      batch.push_back(std::move(next->second));
      batch.back().order = next->first;
      waiting_.erase(next);
    }
    co_await read(std::move(batch));
    auto it = ready_.find(path);
    auto out = std::move(it->second);
    ready_.erase(it);
    co_return out;
  }

 private:
  // A directory's place in the walk: the indexes of its pieces below the root, so that the
  // order of these is the order in which the walk reaches them.
  using Order = std::vector<std::uint32_t>;
  struct Queued {
    std::string path;
    std::uint32_t depth = 0;
    std::optional<Order> order;
  };

  asio::awaitable<void> read(std::vector<Queued> batch) {
    std::vector<std::string> dirs;
    dirs.reserve(batch.size());
    for (const auto& q : batch) dirs.push_back(q.path);
    auto listings = co_await list_spread(sessions_.all(), std::move(dirs));

    std::vector<ReadDirectory> found(batch.size());
    std::vector<std::string> asked;
    std::vector<std::size_t> asked_of(batch.size(), 0);
    std::vector<bool> asked_ahead(batch.size(), false);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto& dir = batch[i].path;
      const Listing& listed = listings[i];
      if (!listed) {
        found[i].children = err("SFTP list failed for " + dir + ": " + sftp_error_description(listed.error()));
        continue;
      }
      std::vector<std::string> children;
      children.reserve(listed->size());
      for (const auto& e : *listed) {
        if (e.filename == "." || e.filename == "..") continue;
        children.push_back(join_remote_child(dir, e.filename));
        found[i].listed.push_back(settled_by_listing(e.attrs));
      }
      listed_ += children.size();
      // The LSTATs it needs go with the others when the walk would take them (below the depth
      // bound) and the bound of entries is not passed.
      if (saturating_next(batch[i].depth) <= kTreeMaxDepth && listed_ <= kTreeMaxEntries) {
        asked_ahead[i] = true;
        for (std::size_t k = 0; k < children.size(); ++k) {
          if (found[i].listed[k]) continue;
          ++asked_of[i];
          asked.push_back(children[k]);
        }
      }
      found[i].children = std::move(children);
    }
    std::vector<Result<std::optional<ssh::SftpAttributes>>> attrs;
    if (!asked.empty()) attrs = co_await lstat_children(sessions_.all(), asked);

    std::size_t at = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (asked_ahead[i]) {
        std::vector<Result<std::optional<ssh::SftpAttributes>>> own;
        own.reserve(found[i].listed.size());
        std::size_t taken = 0;
        for (const auto& listed : found[i].listed) {
          if (listed) {
            own.emplace_back(listed);
          } else {
            own.push_back(std::move(attrs[at + taken++]));
          }
        }
        // The folders below it are read next, in the walk's order.
        if (batch[i].order && listed_ <= kTreeMaxEntries) {
          const auto& children = *found[i].children;
          for (std::size_t k = 0; k < own.size(); ++k) {
            if (!own[k] || !*own[k] || !sftp_attrs_are_dir(**own[k])) continue;
            Order order = *batch[i].order;
            order.push_back(static_cast<std::uint32_t>(k));
            order_of_[children[k]] = order;
            waiting_.emplace(std::move(order), Queued{children[k], saturating_next(batch[i].depth), std::nullopt});
          }
        }
        found[i].attrs = std::move(own);
      }
      at += asked_of[i];
      ready_[batch[i].path] = std::move(found[i]);
    }
  }

  const TreeSessions& sessions_;
  bool started_ = false;
  std::uint64_t listed_ = 0;
  std::map<std::string, ReadDirectory> ready_;
  std::map<Order, Queued> waiting_;
  std::map<std::string, Order> order_of_;
};

// A session takes this many removals in a row (one hand-off to the I/O thread) before the
// next run goes to the session with the fewest unanswered.
constexpr std::uint64_t kRun = 16;

// The removal pass's REMOVEs and RMDIRs, numbered in the walk's order and dealt out over the
// sessions. Each session's server carries out that session's requests in the order sent, but
// the sessions run side by side, so the order of the walk is kept by two rules:
//  - no request goes out kRemovalWindow or more past the earliest one sent and not answered
//    yet, which bounds what may have been carried out behind a refusal;
//  - a directory's RMDIR goes out once every request before it is answered, or, when those
//    still unanswered are all on one session, right behind them on that session.
// The answer is the refusal earliest in the walk's order.
class RemovalSpread {
 public:
  explicit RemovalSpread(const std::vector<Sftp>& sessions) {
    for (const auto& s : sessions) {
      Lane lane;
      lane.pipe = s->open_change_pipe();
      lanes_.push_back(std::move(lane));
    }
  }

  void remove(std::string path) {
    give(lanes_[current_], next_++, false, std::move(path));
    if (++run_ == kRun) {
      run_ = 0;
      current_ = least_loaded();
    }
    if (!rmdirs_.empty()) pump();
  }

  void rmdir(std::string path) {
    rmdirs_.push_back(Request{next_++, true, std::move(path)});
    pump();
  }

  // Everything queued goes to the I/O thread.
  void flush() {
    for (auto& l : lanes_) l.pipe->flush();
  }

  // Whether the walk must wait before it sends more: the window is full, or something was
  // refused. Read without a hand-off.
  bool must_wait() {
    for (auto& l : lanes_) {
      if (l.pipe->refused()) return true;
    }
    if (next_ - low_ < kRemovalWindow) return false;
    for (auto& l : lanes_) reap(l);
    pump();
    low_ = lowest_open();
    return next_ - low_ >= kRemovalWindow;
  }

  // Waits until half the window is free or a refusal is known; with `all`, until every request
  // is answered (an RMDIR still held goes out when it may; one behind a refusal never does).
  // Answers the earliest refusal known.
  asio::awaitable<ssh::Expected<std::optional<ssh::SftpRefusal>>> settle(bool all) {
    flush();
    for (;;) {
      for (auto& l : lanes_) {
        if (l.refused_at || !l.pipe->refused()) continue;
        // Answers at once with the session's first refusal.
        auto first = co_await l.pipe->settle(std::numeric_limits<std::uint32_t>::max());
        if (!first) co_return std::move(first).error();
        if (*first) note(l, std::move(**first));
      }
      pump();
      for (auto& l : lanes_) reap(l);
      if (all ? (rmdirs_.empty() && answered_all()) : (refusal_ || next_ - lowest_open() <= kRemovalWindow / 2)) break;
      Lane* lane = earliest_unanswered();
      if (!lane) break;
      std::uint32_t most = 0;
      if (!all) {
        // Until its requests numbered before the target, and those sent ahead of them, are
        // answered.
        const std::uint64_t target = next_ - kRemovalWindow / 2;
        std::size_t before = 0;
        for (std::size_t i = 0; i < lane->open.size(); ++i) {
          if (lane->open[i].seq < target) before = i + 1;
        }
        most = static_cast<std::uint32_t>(lane->open.size() - before + 1);
      }
      auto got = co_await lane->pipe->settle(most);
      if (!got) co_return std::move(got).error();
      if (*got) note(*lane, std::move(**got));
    }
    low_ = lowest_open();
    if (refusal_) co_return std::optional<ssh::SftpRefusal>(refusal_->refusal);
    co_return std::optional<ssh::SftpRefusal>();
  }

  // Requests answered with success so far.
  std::uint64_t succeeded() const {
    std::uint64_t n = 0;
    for (const auto& l : lanes_) n += l.pipe->succeeded();
    return n;
  }

 private:
  struct Request {
    std::uint64_t seq = 0;
    bool directory = false;
    std::string path;
  };
  struct Lane {
    std::shared_ptr<ssh::SftpChangePipe> pipe;
    // Given to the pipe and not seen answered, in the order sent (an RMDIR held for a while
    // goes out behind removals numbered after it, so the numbers are not in order).
    std::deque<Request> open;
    std::uint64_t given = 0;
    std::uint64_t seen = 0;  // answered requests taken off `open`
    std::optional<std::uint64_t> refused_at;  // the number of its first refusal, once known
    std::uint64_t refused_sent = 0;           // and its place in the order sent
  };
  struct Refused {
    std::uint64_t seq = 0;
    ssh::SftpRefusal refusal;
  };

  void give(Lane& l, std::uint64_t seq, bool directory, std::string path) {
    l.open.push_back(Request{seq, directory, path});
    if (directory) {
      l.pipe->rmdir(std::move(path));
    } else {
      l.pipe->remove(std::move(path));
    }
    ++l.given;
  }

  // Takes the answered requests off the front of the session's list. Up to a refusal not yet
  // placed nothing is taken, and once it is placed, nothing from it on.
  void reap(Lane& l) {
    const std::uint64_t answered = l.given - l.pipe->unanswered();
    // Read after the count: a refusal among the counted answers shows here.
    if (l.pipe->refused() && !l.refused_at) return;
    while (l.seen < answered && !l.open.empty() && (!l.refused_at || l.seen < l.refused_sent)) {
      l.open.pop_front();
      ++l.seen;
    }
  }

  // Places the session's first refusal in the walk's order (the paths of one pass are distinct).
  void note(Lane& l, ssh::SftpRefusal refusal) {
    if (l.refused_at) return;
    std::size_t at = 0;
    while (at < l.open.size() && !(l.open[at].directory == refusal.directory && l.open[at].path == refusal.path)) ++at;
    if (at == l.open.size()) at = 0;
    const std::uint64_t seq = l.open.empty() ? next_ : l.open[at].seq;
    l.refused_at = seq;
    l.refused_sent = l.seen + at;
    if (!refusal_ || seq < refusal_->seq) refusal_ = Refused{seq, std::move(refusal)};
  }

  // Sends the held RMDIRs that may go.
  void pump() {
    while (!rmdirs_.empty()) {
      const std::uint64_t seq = rmdirs_.front().seq;
      if (refusal_ && refusal_->seq < seq) {
        rmdirs_.clear();
        return;
      }
      Lane* behind = nullptr;
      for (auto& l : lanes_) {
        if (l.pipe->refused() && !l.refused_at) return;  // placed by settle first
        reap(l);
        if (lowest_of(l) > seq) continue;
        if (behind) return;  // unanswered on two sessions
        behind = &l;
      }
      Lane& lane = behind ? *behind : lanes_[least_loaded()];
      auto r = std::move(rmdirs_.front());
      rmdirs_.pop_front();
      low_ = std::min(low_, r.seq);
      give(lane, r.seq, true, std::move(r.path));
      lane.pipe->flush();
    }
  }

  static std::uint64_t lowest_of(const Lane& l) {
    std::uint64_t low = std::numeric_limits<std::uint64_t>::max();
    for (const auto& r : l.open) low = std::min(low, r.seq);
    return low;
  }

  // The earliest request sent and not seen answered. An RMDIR held back is not counted: the
  // walk goes on meanwhile, and what it sends is bounded by what is out.
  std::uint64_t lowest_open() const {
    std::uint64_t low = next_;
    for (const auto& l : lanes_) low = std::min(low, lowest_of(l));
    return low;
  }

  bool answered_all() const {
    return std::all_of(lanes_.begin(), lanes_.end(), [](const Lane& l) { return l.pipe->unanswered() == 0; });
  }

  // The session holding the earliest open request, of those with any unanswered.
  Lane* earliest_unanswered() {
    Lane* best = nullptr;
    std::uint64_t best_low = 0;
    for (auto& l : lanes_) {
      if (l.pipe->unanswered() == 0 || l.open.empty()) continue;
      const auto low = lowest_of(l);
      if (!best || low < best_low) {
        best = &l;
        best_low = low;
      }
    }
    return best;
  }

  std::size_t least_loaded() const {
    std::size_t best = 0;
    for (std::size_t i = 1; i < lanes_.size(); ++i) {
      if (lanes_[i].pipe->unanswered() < lanes_[best].pipe->unanswered()) best = i;
    }
    return best;
  }

  std::vector<Lane> lanes_;
  std::deque<Request> rmdirs_;  // held in the walk's order
  std::uint64_t next_ = 0;
  std::uint64_t low_ = 0;  // never above the earliest request not answered
  std::size_t current_ = 0;
  std::uint64_t run_ = 0;
  std::optional<Refused> refusal_;
};

// The walk of both passes, depth first in listing order: a directory's listing, then the
// LSTATs of the children it does not settle, then each child in order. What it finds and
// answers is what a walk of one request at a time would: the look-ahead only reads, and the
// removals keep the walk's order where it can be seen.
struct TreeWalk {
  TreeSessions* sessions = nullptr;
  bool removing = false;
  std::unique_ptr<RemovalSpread> spread;
  std::uint32_t entries = 0;
  std::unique_ptr<ReadAhead> ahead;

  std::uint32_t removed() const {
    const auto n = spread ? spread->succeeded() : 0;
    return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
  }

  static Result<void> answer(const ssh::Expected<std::optional<ssh::SftpRefusal>>& refused) {
    if (!refused) return err("SFTP remove failed: " + sftp_error_description(refused.error()));
    if (*refused) {
      const auto& r = **refused;
      const char* what = r.directory ? "SFTP rmdir failed for " : "SFTP remove failed for ";
      return err(what + r.path + ": " + sftp_error_description(r.error));
    }
    return ok();
  }

  // Every removal sent so far answered; the earliest refusal as the failure.
  asio::awaitable<Result<void>> settle() {
    if (!spread) co_return ok();
    auto refused = co_await spread->settle(true);
    co_return answer(refused);
  }

  // A failure of the walk itself: a refusal sent before it comes first, as it would have.
  asio::awaitable<Result<void>> fail(std::string text) {
    auto earlier = co_await settle();
    OTL_CO_TRY(earlier);
    co_return err(std::move(text));
  }

  asio::awaitable<Result<void>> limit(std::uint32_t depth) {
    auto earlier = co_await settle();
    OTL_CO_TRY(earlier);
    co_return err(remote_tree_limit_error(entries, depth, removing ? removed() : 0, removing));
  }

  asio::awaitable<Result<void>> send(bool dir, std::string path) {
    if (dir) {
      spread->rmdir(std::move(path));
    } else {
      spread->remove(std::move(path));
    }
    if (!spread->must_wait()) co_return ok();
    auto room = co_await spread->settle(false);
    if (room && !*room) co_return ok();
    if (!room) co_return answer(room);
    // Refused: everything sent is awaited, so that the earliest refusal is told.
    co_return co_await settle();
  }

  // The removals queued go out before the walk waits for a reply of its own.
  void flush() {
    if (spread) spread->flush();
  }

  // A directory met at `depth`, its own LSTAT already taken.
  asio::awaitable<Result<void>> directory(std::string path, std::uint32_t depth) {
    flush();
    auto read = co_await ahead->take(path, depth);
    auto& children = read.children;
    if (!children) {
      std::string text = children.error();
      co_return co_await fail(std::move(text));
    }
    for (std::size_t i = 0; i < children->size(); ++i) {
      entries = saturating_next(entries);
      if ((!removing && depth > kTreeMaxDepth) || entries > kTreeMaxEntries) co_return co_await limit(depth);
    }
    if (!removing && entries > kSpreadAfter) co_await sessions->widen();
    const auto child_depth = saturating_next(depth);
    if (child_depth <= kTreeMaxDepth) {
      if (!read.attrs) {
        auto fetched = co_await child_attrs(sessions->all(), read);
        read.attrs = std::move(fetched);
      }
      auto& attrs = *read.attrs;
      for (std::size_t i = 0; i < children->size(); ++i) {
        auto next = std::move((*children)[i]);
        auto done = co_await child(std::move(next), child_depth, std::move(attrs[i]));
        OTL_CO_TRY(done);
      }
    } else if (!children->empty()) {
      co_return co_await limit(child_depth);
    }
    if (removing) co_return co_await send(true, std::move(path));
    co_return ok();
  }

  asio::awaitable<Result<void>> child(std::string path, std::uint32_t depth, Result<std::optional<ssh::SftpAttributes>> attrs) {
    if (depth > kTreeMaxDepth || (!removing && entries > kTreeMaxEntries)) co_return co_await limit(depth);
    if (!attrs || !*attrs) {
      std::string text = attrs ? missing(path) : attrs.error();
      co_return co_await fail(std::move(text));
    }
    if (sftp_attrs_are_dir(**attrs)) co_return co_await directory(std::move(path), depth);
    if (removing) co_return co_await send(false, std::move(path));
    co_return ok();
  }

  asio::awaitable<Result<void>> run(std::string root) {
    if (removing) spread = std::make_unique<RemovalSpread>(sessions->all());
    ahead = std::make_unique<ReadAhead>(*sessions);
    auto attrs = co_await lstat_remote_path(sessions->own(), root);
    auto done = co_await child(std::move(root), 1, std::move(attrs));
    OTL_CO_TRY(done);
    co_return co_await settle();
  }
};

}  // namespace

asio::awaitable<Result<void>> remove_remote_tree(session::SessionRef session, std::string path) {
  TreeSessions sessions(session);
  TreeWalk check{&sessions, false, nullptr, 0, nullptr};
  auto checked = co_await check.run(path);
  OTL_CO_TRY(checked);
  TreeWalk removal{&sessions, true, nullptr, 0, nullptr};
  co_return co_await removal.run(std::move(path));
}

}  // namespace otl::files
