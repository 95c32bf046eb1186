// The session-level path functions: argument check, LSTAT and REALPATH with the home
// shorthand, directory creation, the mutation guard and the tree removal's limit text (the
// removal itself is remote_tree.cpp).
#include <memory>
#include <string_view>
#include <vector>

#include "otl/core/result.hpp"
#include "otl/core/text.hpp"
#include "otl/files/errors.hpp"
#include "otl/files/remote.hpp"

namespace otl::files {

// Returns the path as given, not trimmed: trimming only decides whether anything but whitespace is
// there, so " a " keeps its spaces. The NUL test searches the whole std::string, whose length does
// not stop at a NUL.
Result<std::string> check_remote_path(std::string path) {
  if (trim_unicode(path).empty()) return err("Path must not be empty");
  if (path.find('\0') != std::string::npos) return err("EINVAL: Path must not contain a NUL byte");
  return path;
}

// Separates three outcomes: attributes when the path exists, an empty optional when the server
// says there is no such file, and an error for everything else. Callers must test the Result first
// and the optional second. A symbolic link is described as itself, not as its target.
asio::awaitable<Result<std::optional<ssh::SftpAttributes>>> lstat_remote_path(Sftp sftp, std::string path) {
  auto attrs = co_await sftp->lstat(path);
  if (attrs) co_return std::optional<ssh::SftpAttributes>(std::move(*attrs));
  if (is_no_such_file(attrs.error())) co_return std::optional<ssh::SftpAttributes>();
  co_return err("SFTP lstat failed for " + path + ": " + sftp_error_description(attrs.error()));
}

asio::awaitable<std::optional<ssh::Error>> write_and_close(Sftp sftp, ssh::SftpHandle handle, std::uint64_t offset,
                                                           std::string bytes) {
  // Holds the first failure, so that the handle is closed on both ways out. The caller gives the
  // handle up here and must not close it again.
  std::optional<ssh::Error> failure;
  auto writer = sftp->open_writer(handle, offset);
  // Empty content queues no WRITE but still goes on to finish_and_close, which ends the handle.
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
  // A WRITE that was queued without complaint can still fail later; such a failure comes out here,
  // so success is known only after this answer.
  if (!finished) failure = finished.error();
  co_return failure;
}

asio::awaitable<Result<std::string>> realpath_remote(Sftp sftp, std::string path) {
  // Only a bare "~" or one followed by a slash or backslash means home. A name such as "~bob" or
  // "~.txt" goes to the server unchanged.
  if (path == "~" || path.starts_with("~/") || path.starts_with("~\\")) {
    auto home = co_await sftp->realpath(".");
    if (!home) co_return err("SFTP home realpath failed: " + sftp_error_description(home.error()));
    // Trailing slashes are dropped so that the join below adds exactly one. Home "/home/u" with
    // "~/docs" gives "/home/u/docs"; home "/" becomes empty and gives "/docs".
    std::string dir = std::move(*home);
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    std::string_view rest = std::string_view(path).substr(1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    // The joined path is not resolved by the server, so a missing target is not noticed on this
    // branch. A bare "~" leaves nothing after the slash and gives "/home/u/".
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

// Succeeds when the directory is already there, which lets make_remote_dir run it over each prefix
// of a path whose upper levels exist.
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
  // A failed or empty second lookup falls through to the mkdir error, which tells more about the
  // cause than the lookup would.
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
  // The directories to make, parents first, since each mkdir needs its parent in place.
  std::vector<std::string> steps;
  if (recursive) {
    std::string prefix;
    const bool absolute = path.starts_with("/");
    std::size_t start = 0;
    // Each round takes one piece and adds it to the prefix. "/a//b" gives "/a" and then "/a/b",
    // the empty piece between the slashes being skipped; "a/b" gives "a" and "a/b". At the last
    // piece end is path.size(), so start passes it and the loop ends.
    while (start <= path.size()) {
      std::size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      if (end > start) {
        // The leading slash of an absolute path is put back with the first piece; a relative path
        // gets a slash only between pieces.
        if (!prefix.empty() || absolute) prefix.push_back('/');
        prefix.append(path, start, end - start);
        steps.push_back(prefix);
      }
      start = end + 1;
    }
  }
  // Reached without recursive, and also for a recursive "/", which has no pieces: the path itself
  // is then the single step.
  if (steps.empty()) steps.push_back(path);
  for (const auto& step : steps) {
    auto made = co_await make_one_remote_dir(session->sftp, step);
    // The first failure stops the loop; directories made by earlier steps stay.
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

// Returns the path unchanged when it may be modified. It judges the text alone and asks the server
// nothing.
Result<std::string> guard_remote_mutation(std::string path) {
  auto checked = check_remote_path(path);
  if (!checked) return checked.take_err();
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // Compares whole pieces, so "a/../b" is refused while "a..b" passes.
    if (std::string_view(path).substr(start, end - start) == "..") {
      return err("EINVAL: Refusing to modify a path that contains a '..' component");
    }
    start = end + 1;
  }
  auto pieces = normal_pieces(path);
  // "/", "." and "/./" leave no pieces, and "~/." leaves only "~", so spellings of the root and of
  // home are refused along with the plain forms.
  if (pieces.empty() || (pieces.size() == 1 && pieces[0] == "~")) {
    return err("EINVAL: Refusing to modify the remote root");
  }
  return path;
}

// An empty actual_ms means that the file has no known time to compare and prints as "missing", as
// in "expected mtime 5000 ms, actual missing".
std::string remote_conflict_error(std::uint64_t expected_ms, std::optional<std::uint64_t> actual_ms) {
  return "ECONFLICT: remote file changed since it was opened (expected mtime " + std::to_string(expected_ms) +
         " ms, actual " + (actual_ms ? std::to_string(*actual_ms) + " ms" : std::string("missing")) + ")";
}

// The check pass reports removed=0 and partial=false; the removal pass gives its count of
// successful removals and partial=true, which tells the reader that the tree may already be
// incomplete.
std::string remote_tree_limit_error(std::uint32_t entries, std::uint32_t depth, std::uint32_t removed, bool partial) {
  return "ETREELIMIT: entries=" + std::to_string(entries) + " maxEntries=" + std::to_string(kTreeMaxEntries) +
         " depth=" + std::to_string(depth) + " maxDepth=" + std::to_string(kTreeMaxDepth) +
         " removed=" + std::to_string(removed) + " partial=" + (partial ? "true" : "false") +
         " (directory tree exceeds the entry/depth limit)";
}

}  // namespace otl::files
