// The session-level path functions: argument check, LSTAT and REALPATH with the home
// shorthand, directory creation, the mutation guard and the bounded tree removal.
#include <map>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "otl/core/result.hpp"
#include "otl/core/text.hpp"
#include "otl/files/errors.hpp"
#include "otl/files/remote.hpp"

namespace otl::files {

Result<std::string> check_remote_path(std::string path) {
  if (trim_unicode(path).empty()) return err("Path must not be empty");
  if (path.find('\0') != std::string::npos) return err("EINVAL: Path must not contain a NUL byte");
  return path;
}

asio::awaitable<Result<std::optional<ssh::SftpAttributes>>> lstat_remote_path(Sftp sftp, std::string path) {
  auto attrs = co_await sftp->lstat(path);
  if (attrs) co_return std::optional<ssh::SftpAttributes>(std::move(*attrs));
  if (is_no_such_file(attrs.error())) co_return std::optional<ssh::SftpAttributes>();
  co_return err("SFTP lstat failed for " + path + ": " + sftp_error_description(attrs.error()));
}

asio::awaitable<std::optional<ssh::Error>> write_and_close(Sftp sftp, ssh::SftpHandle handle, std::uint64_t offset,
                                                           std::string bytes) {
  std::optional<ssh::Error> failure;
  auto writer = sftp->open_writer(handle, offset);
  if (!bytes.empty()) {
    auto queued = co_await writer->write(std::move(bytes));
    if (!queued) failure = queued.error();
  }
  if (failure) {
    // An earlier write was refused: the rest is not sent, and the handle is closed all the same.
    auto closed = co_await sftp->close(std::move(handle));
    (void)closed;
    co_return failure;
  }
  // The CLOSE goes right behind the last WRITE instead of after its answer.
  auto finished = co_await writer->finish_and_close(std::move(handle));
  if (!finished) failure = finished.error();
  co_return failure;
}

asio::awaitable<Result<std::string>> realpath_remote(Sftp sftp, std::string path) {
  if (path == "~" || path.starts_with("~/") || path.starts_with("~\\")) {
    auto home = co_await sftp->realpath(".");
    if (!home) co_return err("SFTP home realpath failed: " + sftp_error_description(home.error()));
    std::string dir = std::move(*home);
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    std::string_view rest = std::string_view(path).substr(1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    co_return dir + "/" + std::string(rest);
  }
  auto resolved = co_await sftp->realpath(path);
  if (resolved) co_return std::move(*resolved);
  if (is_no_such_file(resolved.error())) co_return err("ENOENT: " + path + ": no such file or directory");
  co_return err("SFTP realpath failed: " + sftp_error_description(resolved.error()));
}

asio::awaitable<Result<std::string>> resolve_remote_path(LockedSessionRegistry& sessions, std::string connection_id,
                                                         std::string path) {
  auto session = co_await session::lookup_session(sessions, connection_id);
  OTL_CO_TRY(session);
  co_return co_await realpath_remote(session->sftp, std::move(path));
}

namespace {
std::string exists_not_dir(const std::string& path) {
  return "EEXIST: " + path + " already exists and is not a directory";
}
}  // namespace

asio::awaitable<Result<void>> make_one_remote_dir(Sftp sftp, std::string path) {
  auto before = co_await lstat_remote_path(sftp, path);
  OTL_CO_TRY(before);
  if (*before) {
    if (sftp_attrs_are_dir(**before)) co_return ok();
    co_return err(exists_not_dir(path));
  }
  auto made = co_await sftp->mkdir(path);
  if (made) co_return ok();
  // Someone may have made it meanwhile.
  auto after = co_await lstat_remote_path(sftp, path);
  if (after && *after) {
    if (sftp_attrs_are_dir(**after)) co_return ok();
    co_return err(exists_not_dir(path));
  }
  co_return err("SFTP mkdir failed for " + path + ": " + sftp_error_description(made.error()));
}

asio::awaitable<Result<std::string>> make_remote_dir(LockedSessionRegistry& sessions, std::string connection_id,
                                                     std::string path, bool recursive) {
  OTL_CO_TRY(check_remote_path(path));
  auto session = co_await session::lookup_session(sessions, connection_id);
  OTL_CO_TRY(session);
  std::vector<std::string> steps;
  if (recursive) {
    std::string prefix;
    const bool absolute = path.starts_with("/");
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      if (end > start) {
        if (!prefix.empty() || absolute) prefix.push_back('/');
        prefix.append(path, start, end - start);
        steps.push_back(prefix);
      }
      start = end + 1;
    }
  }
  if (steps.empty()) steps.push_back(path);
  for (const auto& step : steps) {
    auto made = co_await make_one_remote_dir(session->sftp, step);
    OTL_CO_TRY(made);
  }
  co_return path;
}

namespace {

// The pieces of a path without empty and "." pieces.
std::vector<std::string_view> normal_pieces(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    start = end + 1;
  }
  return out;
}

}  // namespace

Result<std::string> guard_remote_mutation(std::string path) {
  auto checked = check_remote_path(path);
  if (!checked) return checked.take_err();
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (std::string_view(path).substr(start, end - start) == "..") {
      return err("EINVAL: Refusing to modify a path that contains a '..' component");
    }
    start = end + 1;
  }
  auto pieces = normal_pieces(path);
  if (pieces.empty() || (pieces.size() == 1 && pieces[0] == "~")) {
    return err("EINVAL: Refusing to modify the remote root");
  }
  return path;
}

std::string remote_conflict_error(std::uint64_t expected_ms, std::optional<std::uint64_t> actual_ms) {
  return "ECONFLICT: remote file changed since it was opened (expected mtime " + std::to_string(expected_ms) +
         " ms, actual " + (actual_ms ? std::to_string(*actual_ms) + " ms" : std::string("missing")) + ")";
}

std::string remote_tree_limit_error(std::uint32_t entries, std::uint32_t depth, std::uint32_t removed, bool partial) {
  return "ETREELIMIT: entries=" + std::to_string(entries) + " maxEntries=" + std::to_string(kTreeMaxEntries) +
         " depth=" + std::to_string(depth) + " maxDepth=" + std::to_string(kTreeMaxDepth) +
         " removed=" + std::to_string(removed) + " partial=" + (partial ? "true" : "false") +
         " (directory tree exceeds the entry/depth limit)";
}

namespace {

std::uint32_t saturating_next(std::uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

std::string missing(const std::string& path) { return "ENOENT: " + path + ": no such file or directory"; }

// How many removals may be under way at once; once that many are, the walk waits until half
// are answered. After a refusal no more are sent; those already sent behind it (fewer than
// this) may have been carried out.
constexpr std::uint32_t kRemovalWindow = 128;

// The children's own attributes (LSTAT), all asked at once; a failure of the channel is the
// failure of each.
asio::awaitable<std::vector<Result<std::optional<ssh::SftpAttributes>>>> lstat_children(
    Sftp sftp, const std::vector<std::string>& paths) {
  std::vector<Result<std::optional<ssh::SftpAttributes>>> out;
  out.reserve(paths.size());
  auto asked = paths;
  auto answers = co_await sftp->lstat_all(std::move(asked));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const ssh::Expected<ssh::SftpAttributes>& a = answers ? (*answers)[i] : ssh::Expected<ssh::SftpAttributes>(answers.error());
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
asio::awaitable<std::vector<Result<std::optional<ssh::SftpAttributes>>>> child_attrs(Sftp sftp,
                                                                                      const ReadDirectory& dir) {
  std::vector<std::string> asked;
  for (std::size_t k = 0; k < dir.children->size(); ++k) {
    if (!dir.listed[k]) asked.push_back((*dir.children)[k]);
  }
  std::vector<Result<std::optional<ssh::SftpAttributes>>> answers;
  if (!asked.empty()) answers = co_await lstat_children(sftp, asked);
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
  explicit ReadAhead(Sftp sftp) : sftp_(std::move(sftp)) {}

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
    auto listings = co_await sftp_->list_directories(std::move(dirs));

    std::vector<ReadDirectory> found(batch.size());
    std::vector<std::string> asked;
    std::vector<std::size_t> asked_of(batch.size(), 0);
    std::vector<bool> asked_ahead(batch.size(), false);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto& dir = batch[i].path;
      const ssh::Expected<std::vector<ssh::SftpEntry>>& listed =
          listings ? (*listings)[i] : ssh::Expected<std::vector<ssh::SftpEntry>>(listings.error());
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
    if (!asked.empty()) attrs = co_await lstat_children(sftp_, asked);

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

  Sftp sftp_;
  bool started_ = false;
  std::uint64_t listed_ = 0;
  std::map<std::string, ReadDirectory> ready_;
  std::map<Order, Queued> waiting_;
  std::map<std::string, Order> order_of_;
};

// The walk of both passes, depth first in listing order: a directory's listing, then the
// LSTATs of the children it does not settle, then each child in order. What it finds and answers is what a
// walk of one request at a time would: the look-ahead only reads.
struct TreeWalk {
  Sftp sftp;
  bool removing = false;
  std::shared_ptr<ssh::SftpChangePipe> pipe;
  std::uint32_t entries = 0;
  std::unique_ptr<ReadAhead> ahead;

  std::uint32_t removed() const {
    const auto n = pipe ? pipe->succeeded() : 0;
    return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
  }

  // Every removal sent so far answered; the first refusal as the failure.
  asio::awaitable<Result<void>> settle(std::uint32_t most) {
    if (!pipe) co_return ok();
    auto refused = co_await pipe->settle(most);
    // A refusal while others are unanswered: they all first, so that the earliest one is told.
    if (refused && *refused && most > 0) refused = co_await pipe->settle(0);
    if (!refused) co_return err("SFTP remove failed: " + sftp_error_description(refused.error()));
    if (*refused) {
      const auto& r = **refused;
      const char* what = r.directory ? "SFTP rmdir failed for " : "SFTP remove failed for ";
      co_return err(what + r.path + ": " + sftp_error_description(r.error));
    }
    co_return ok();
  }

  // A failure of the walk itself: a refusal sent before it comes first, as it would have.
  asio::awaitable<Result<void>> fail(std::string text) {
    auto earlier = co_await settle(0);
    OTL_CO_TRY(earlier);
    co_return err(std::move(text));
  }

  asio::awaitable<Result<void>> limit(std::uint32_t depth) {
    auto earlier = co_await settle(0);
    OTL_CO_TRY(earlier);
    co_return err(remote_tree_limit_error(entries, depth, removing ? removed() : 0, removing));
  }

  asio::awaitable<Result<void>> send(bool dir, std::string path) {
    if (dir) {
      pipe->rmdir(std::move(path));
    } else {
      pipe->remove(std::move(path));
    }
    if (pipe->unanswered() < kRemovalWindow && !pipe->refused()) co_return ok();
    co_return co_await settle(kRemovalWindow / 2);
  }

  // The removals queued go out before the walk waits for a reply of its own.
  void flush() {
    if (pipe) pipe->flush();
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
    const auto child_depth = saturating_next(depth);
    if (child_depth <= kTreeMaxDepth) {
      if (!read.attrs) {
        auto fetched = co_await child_attrs(sftp, read);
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
    if (removing) pipe = sftp->open_change_pipe();
    ahead = std::make_unique<ReadAhead>(sftp);
    auto attrs = co_await lstat_remote_path(sftp, root);
    auto done = co_await child(std::move(root), 1, std::move(attrs));
    OTL_CO_TRY(done);
    co_return co_await settle(0);
  }
};

}  // namespace

asio::awaitable<Result<void>> remove_remote_tree(Sftp sftp, std::string path) {
  TreeWalk check{sftp, false, nullptr, 0, nullptr};
  auto checked = co_await check.run(path);
  OTL_CO_TRY(checked);
  TreeWalk removal{sftp, true, nullptr, 0, nullptr};
  co_return co_await removal.run(std::move(path));
}

}  // namespace otl::files
