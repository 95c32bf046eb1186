// The remote changing commands: write with the modification-time check, mkdir, rename and
// guarded removal.
#include <string_view>
#include <vector>

#include "otl/core/result.hpp"
#include "otl/core/error_map.hpp"
#include "otl/core/text.hpp"
#include "otl/files/errors.hpp"
#include "otl/files/records.hpp"
#include "otl/files/remote.hpp"

namespace otl::files {

namespace {

std::string payload_too_large() {
  return "SFTP write payload exceeds the " + std::to_string(kLargestWrite) + "-byte limit";
}

// Checks the payload, compares the modification time, then truncates and writes the file, sets the
// mode if asked and answers with fresh metadata. Everything that can be refused without the server
// is refused before the session is looked up, and the conflict check comes before the open,
// because the open already empties the file. Strings are taken by value so that the coroutine owns
// them across suspensions; `sessions` is a reference and must outlive the call.
asio::awaitable<Result<FileStat>> write(LockedSessionRegistry& sessions, std::string id, std::string path,
                                        std::string base64, std::optional<std::uint64_t> expected_mtime,
                                        std::optional<std::uint32_t> mode) {
  // The encoded length is checked first so that an oversized text is never decoded; the decoded
  // size is then held to the exact limit.
  if (base64.size() > kLongestWriteBase64) co_return err(payload_too_large());
  auto content = base64_decode_strict(base64);
  if (!content) co_return err("Invalid base64 payload: " + content.error());
  if (content->size() > kLargestWrite) co_return err(payload_too_large());
  // Swapping with an empty string gives up the buffer, where clear() may keep it, so the encoded
  // text does not sit beside the content during the transfer.
  std::string().swap(base64);

  auto session = co_await session::lookup_session(sessions, id);
  OTL_CO_TRY(session);
  auto sftp = session->sftp;

  if (expected_mtime) {
    std::optional<std::uint64_t> actual;
    auto attrs = co_await sftp->stat(path);
    // SFTP reports whole seconds while callers hold milliseconds: a server time of 1700 is
    // compared as 1700000.
    if (attrs && attrs->mtime) actual = static_cast<std::uint64_t>(*attrs->mtime) * 1000;
    // `actual` stays empty when the stat fails or carries no time. An empty value differs from any
    // expected one, so a file that has vanished is also a conflict.
    if (actual != expected_mtime) co_return err(remote_conflict_error(*expected_mtime, actual));
  }

  // In place: the editor's save replaces the content of the very file it opened.
  auto handle = co_await sftp->open(path, ssh::SFTP_WRITE | ssh::SFTP_CREAT | ssh::SFTP_TRUNC);
  if (!handle) co_return err("SFTP write failed: " + sftp_error_description(handle.error()));
  auto failure = co_await write_and_close(sftp, std::move(*handle), 0, std::move(*content));
  if (failure) co_return err("SFTP write failed: " + sftp_error_description(*failure));

  if (mode) {
    ssh::SftpAttributes perms;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644
    // becomes 0644.
    perms.permissions = *mode & 07777;
    auto set = co_await sftp->setstat(path, perms);
    if (!set) co_return err("SFTP chmod failed for " + path + ": " + sftp_error_description(set.error()));
  }
  // Read again after the write and the chmod, so the answer carries the new modification time, in
  // the same unit that `expected_mtime` is compared in for the next save.
  auto after = co_await sftp->stat(path);
  if (!after) co_return err("SFTP write succeeded but stat failed: " + sftp_error_description(after.error()));
  co_return file_stat_from_sftp_attrs(path, *after);
}

asio::awaitable<Result<PathResult>> mkdir(LockedSessionRegistry& sessions, std::string id, std::string path,
                                          bool recursive) {
  // `path` is not moved here because the result below still needs it.
  auto made = co_await make_remote_dir(sessions, std::move(id), path, recursive);
  OTL_CO_TRY(made);
  co_return PathResult{std::move(path)};
}

// A path as rename sees it: whether it is absolute, and its pieces without "" and ".".
struct NormalPath {
  bool absolute = false;
  std::vector<std::string> pieces;

  // Compares pieces, not text, so "/a//b/." equals "/a/b".
  bool operator==(const NormalPath&) const = default;
  // True when `inner` lies below this path by whole pieces.
  bool contains(const NormalPath& inner) const {
    // Only a strictly longer path can lie inside, so a path does not contain itself. Comparing
    // whole pieces keeps "/a" from containing "/ab".
    if (absolute != inner.absolute || pieces.size() >= inner.pieces.size()) return false;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (pieces[i] != inner.pieces[i]) return false;
    }
    return true;
  }
  // "/a/b" gives "/a", "/a" gives "/", "a/b" gives "a" and "a" gives ".", so the result is never
  // empty and can be sent to the server.
  std::string parent() const {
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      if (i > 0) out.push_back('/');
      out.append(pieces[i]);
    }
    return out.empty() ? "." : out;
  }
};

// "/a/./b//" becomes absolute with the pieces a and b. A ".." is kept as a piece: dropping it
// together with the one before would be wrong when that one is a link, so it is left to the
// server's realpath.
NormalPath normal_path(std::string_view path) {
  NormalPath n;
  n.absolute = path.starts_with("/");
  std::size_t start = 0;
  // `start` may equal the size once, for the empty piece after a trailing slash, which is skipped
  // like other empty pieces.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") n.pieces.emplace_back(piece);
    start = end + 1;
  }
  return n;
}

// Renaming an object onto itself, or a directory into or over its own subtree, would lose it
// once the target is removed for `overwrite`, and can never succeed without.
Result<void> refuse_self_rename(const NormalPath& old_form, const NormalPath& new_form, const std::string& old_path,
                                const std::string& new_path) {
  if (old_form == new_form) {
    return err("EINVAL: Refusing to rename " + old_path + " onto itself (" + new_path + " names the same object)");
  }
  // Both directions matter: a directory cannot move into itself, and clearing a target that holds
  // the source would delete the source too.
  if (old_form.contains(new_form) || new_form.contains(old_form)) {
    return err("EINVAL: Refusing to rename " + old_path + " to " + new_path + ": one path lies inside the other");
  }
  return ok();
}

// The object a path names, as rename sees it: its parent resolved by the server, then its
// own name (a final link is the link itself).
asio::awaitable<Result<NormalPath>> rename_identity(Sftp sftp, NormalPath form) {
  // Only the parent is resolved. Resolving the whole path would follow a final link and name its
  // destination, while rename acts on the link.
  auto parent = co_await sftp->realpath(form.parent());
  if (!parent) co_return err("SFTP realpath failed: " + sftp_error_description(parent.error()));
  auto resolved = normal_path(*parent);
  // Makes both identities comparable even if the server answers without a leading slash.
  resolved.absolute = true;
  // Needs at least one piece in `form`. If "link" points to "/data", then "link/x" becomes
  // "/data/x" and matches that path written out in full.
  resolved.pieces.push_back(form.pieces.back());
  co_return resolved;
}

// Guards and the comparison of the two texts run first, as they need no session. The source must
// exist; an existing target is compared by identity, then refused or cleared, and only after that
// is the rename sent.
asio::awaitable<Result<RenameResult>> rename(LockedSessionRegistry& sessions, std::string id, std::string old_path,
                                             std::string new_path, bool overwrite) {
  OTL_CO_TRY(guard_remote_mutation(old_path));
  OTL_CO_TRY(guard_remote_mutation(new_path));
  const auto old_form = normal_path(old_path);
  const auto new_form = normal_path(new_path);
  OTL_CO_TRY(refuse_self_rename(old_form, new_form, old_path, new_path));

  auto session = co_await session::lookup_session(sessions, id);
  OTL_CO_TRY(session);
  auto sftp = session->sftp;
  auto source = co_await lstat_remote_path(sftp, old_path);
  OTL_CO_TRY(source);
  // lstat_remote_path answers in two layers: an error for a failed request, and an empty value
  // inside a success when nothing is there.
  if (!*source) co_return err("ENOENT: " + old_path + ": no such file or directory");
  auto target = co_await lstat_remote_path(sftp, new_path);
  OTL_CO_TRY(target);
  if (*target) {
    // Two texts can still name one object, or nest, through links and relative forms.
    auto old_id = co_await rename_identity(sftp, old_form);
    OTL_CO_TRY(old_id);
    auto new_id = co_await rename_identity(sftp, new_form);
    OTL_CO_TRY(new_id);
    // Comes before the EEXIST answer, so two spellings of one object are reported as such whether
    // or not `overwrite` is set, and always before anything is removed.
    OTL_CO_TRY(refuse_self_rename(*old_id, *new_id, old_path, new_path));

    if (!overwrite) co_return err("EEXIST: " + new_path + " already exists");
    // Several round trips have passed since the first look. The fresh attributes choose between
    // clearing a tree and removing a single name; if the target has gone meanwhile, nothing needs
    // clearing.
    auto again = co_await lstat_remote_path(sftp, new_path);
    OTL_CO_TRY(again);
    if (*again) {
      if (sftp_attrs_are_dir(**again)) {
        auto cleared = co_await remove_remote_tree(*session, new_path);
        OTL_CO_TRY(cleared);
      } else {
        auto gone = co_await sftp->remove(new_path);
        if (!gone) co_return err("SFTP remove failed for " + new_path + ": " + sftp_error_description(gone.error()));
      }
    }
  }
  auto moved = co_await sftp->rename(old_path, new_path);
  if (!moved) co_return err("SFTP rename failed: " + sftp_error_description(moved.error()));
  // The paths are moved only here, after the last message that might quote them.
  co_return RenameResult{std::move(old_path), std::move(new_path)};
}

// Chooses by the object's own type: a directory is cleared with its tree or, without `recursive`,
// removed only when empty; anything else loses just its name.
asio::awaitable<Result<RemoveResult>> remove(LockedSessionRegistry& sessions, std::string id, std::string path,
                                             bool recursive) {
  OTL_CO_TRY(guard_remote_mutation(path));
  auto session = co_await session::lookup_session(sessions, id);
  OTL_CO_TRY(session);
  auto sftp = session->sftp;
  auto attrs = co_await lstat_remote_path(sftp, path);
  OTL_CO_TRY(attrs);
  if (!*attrs) co_return err("ENOENT: " + path + ": no such file or directory");
  if (sftp_attrs_are_dir(**attrs)) {
    if (recursive) {
      auto cleared = co_await remove_remote_tree(*session, path);
      OTL_CO_TRY(cleared);
    } else {
      auto listed = co_await sftp->list_directory(path);
      if (!listed) co_return err("SFTP list failed for " + path + ": " + sftp_error_description(listed.error()));
      for (const auto& e : *listed) {
        // Servers may list "." and ".." even for an empty directory, so these two do not count as
        // content.
        if (e.filename != "." && e.filename != "..") co_return err("ENOTEMPTY: " + path + ": directory not empty");
      }
      auto gone = co_await sftp->rmdir(path);
      if (!gone) co_return err("SFTP rmdir failed for " + path + ": " + sftp_error_description(gone.error()));
    }
  } else {
    // A file or a link, a link to a directory included: only the name goes.
    auto gone = co_await sftp->remove(path);
    if (!gone) co_return err("SFTP remove failed for " + path + ": " + sftp_error_description(gone.error()));
  }
  co_return RemoveResult{std::move(path), true};
}

}  // namespace

namespace {

// "not_found" and "ECONFLICT" stand for themselves here, while the table below pairs plain wording
// with codes, so "not found" with a space leads to the same code as "not_found".
constexpr CodeRow kSftpWriteCodes[] = {{"not_found", "not_found"}, {"ECONFLICT", "ECONFLICT"}};
// The write's SFTP failures keep the server's status words in their text.
constexpr UncodedRow kSftpWriteUncoded[] = {{"not found", "not_found"}, {"Permission denied", "EACCES"}};

}  // namespace

AppError map_sftp_write_error(std::string_view text) {
  return map_error(text, {kSftpWriteCodes, kSftpWriteUncoded, "sftp"});
}

// Moves the strings on instead of copying them. If this frame kept its own copy of `base64`, the
// release inside write would not free the memory during the transfer.
asio::awaitable<Result<std::string>> sftp_write_command(LockedSessionRegistry& sessions, std::string connection_id,
                                                        std::string path, std::string base64,
                                                        std::optional<std::uint64_t> expected_mtime,
                                                        std::optional<std::uint32_t> mode) {
  co_return answer_text(co_await write(sessions, std::move(connection_id), std::move(path), std::move(base64),
                                       expected_mtime, mode));
}

asio::awaitable<Result<std::string>> sftp_mkdir_command(LockedSessionRegistry& sessions, std::string connection_id,
                                                        std::string path, bool recursive) {
  co_return answer_text(co_await mkdir(sessions, std::move(connection_id), std::move(path), recursive));
}

// Without `overwrite` an existing target ends in EEXIST and stays untouched.
asio::awaitable<Result<std::string>> sftp_rename_command(LockedSessionRegistry& sessions, std::string connection_id,
                                                         std::string old_path, std::string new_path, bool overwrite) {
  co_return answer_text(
      co_await rename(sessions, std::move(connection_id), std::move(old_path), std::move(new_path), overwrite));
}

// With `recursive` false this removes files, links and empty directories only.
asio::awaitable<Result<std::string>> sftp_remove_command(LockedSessionRegistry& sessions, std::string connection_id,
                                                         std::string path, bool recursive) {
  co_return answer_text(co_await remove(sessions, std::move(connection_id), std::move(path), recursive));
}

}  // namespace otl::files
