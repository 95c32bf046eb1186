// The local changing commands that move or remove whole objects: rename (with staging names
// when a file is replaced) and remove (a tree counted first, then removed).
//
// The tree walks go through directory descriptors: every entry is looked at and opened
// relative to its parent's descriptor, and a directory is opened with O_NOFOLLOW, so a
// directory swapped for a link between the look and the open is never followed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "otl/files/errors.hpp"
#include "otl/files/local.hpp"
#include "otl/files/records.hpp"

namespace otl::files {

namespace {

// Uses lstat, so a dangling link still counts as a taken name.
bool exists_nofollow(const std::string& path) {
  struct ::stat meta {};
  return ::lstat(path.c_str(), &meta) == 0;
}

// "/srv/a.txt" gives "a.txt". A path that ends in a slash, or an empty one, gives "rename", so
// that a staging name always has a stem.
std::string last_piece(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.empty() ? std::string("rename") : std::string(name);
}

// An open directory; the walk's top level has no descriptor of its own parent and uses the
// working directory's with the full path as the name.
class DirFd {
 public:
  // Takes ownership of the descriptor. Copying is deleted because two owners would close the same
  // number twice.
  explicit DirFd(int fd) : fd_(fd) {}
  ~DirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};
using DirRef = std::shared_ptr<DirFd>;

// With a null parent the name is a full path, and AT_FDCWD makes the *at calls resolve it as the
// plain calls would.
int parent_fd(const DirRef& parent) { return parent ? parent->get() : AT_FDCWD; }

// Reads every entry name (raw bytes) of the directory open as `fd`; answers errno on failure.
int list_names(int fd, std::vector<std::string>& names, std::size_t stop_after = 0) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so the listing works
  // on a duplicate and `fd` stays usable for the children. The duplicate shares its read position
  // with `fd`, so a second listing through the same descriptor would not start at the beginning;
  // callers list each descriptor once.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    int e = errno;
    ::close(copy);
    return e;
  }
  int failure = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be zero before each call.
    errno = 0;
    struct ::dirent* entry = ::readdir(dir);
    if (!entry) {
      failure = errno;
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
    // Zero reads the whole directory. The non-recursive removal passes 1, because a single name
    // already proves the directory is not empty.
    if (stop_after != 0 && names.size() >= stop_after) break;
  }
  ::closedir(dir);
  return failure;
}

int open_dir_at(const DirRef& parent, const std::string& name) {
  return ::openat(parent_fd(parent), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// One pending visit on the stack of a tree walk. Children share their parent's descriptor through
// `parent`, so it stays open until the last of them has been handled. The walks go depth first, so
// the number of open descriptors follows the depth of the tree and not its number of entries.
struct Item {
  DirRef parent;      // null for the top: `name` is then the full path
  std::string name;   // raw bytes
  std::string path;   // raw bytes, for messages
  std::uint32_t level = 1;
  // Set by remove_tree when it puts a directory back under its children: the second time the item
  // is popped, the children are gone and the directory itself can go.
  bool after_children = false;
  DirRef self;        // the directory's own descriptor, kept for its children
};

// Stays at UINT32_MAX instead of wrapping to 0, which would slip back under the limit.
std::uint32_t saturating_add(std::uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

// Walks the tree without changing it, so that a tree over the limits is refused before anything is
// removed. An explicit stack replaces recursion, and links are counted but not entered. The top is
// level 1 and is not itself counted: a top holding three files gives 3 entries, with the files at
// level 2. Exactly kTreeMaxEntries entries still pass.
Result<void> count_tree(const std::string& top) {
  std::vector<Item> stack;
  stack.push_back(Item{nullptr, top, top, 1});
  std::uint32_t entries = 0;
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (entries > kTreeMaxEntries || item.level > kTreeMaxDepth) {
      return err(tree_limit_error(entries, item.level, 0, false));
    }
    struct ::stat meta {};
    if (::fstatat(parent_fd(item.parent), item.name.c_str(), &meta, AT_SYMLINK_NOFOLLOW) != 0) {
      return err(local_io_error("lstat", item.path, errno));
    }
    if (!S_ISDIR(meta.st_mode)) continue;
    int fd = open_dir_at(item.parent, item.name);
    if (fd < 0) return err(local_io_error("list", item.path, errno));
    // From here the descriptor is owned, so every early return below closes it.
    auto self = std::make_shared<DirFd>(fd);
    std::vector<std::string> names;
    if (int e = list_names(fd, names)) return err(local_io_error("list", item.path, e));
    for (auto& name : names) {
      entries = saturating_add(entries);
      if (entries > kTreeMaxEntries) return err(tree_limit_error(entries, item.level, 0, false));
      // The path must be built before `name` is moved into the item on the next line.
      std::string path = item.path + "/" + name;
      stack.push_back(Item{self, std::move(name), std::move(path), item.level + 1});
    }
  }
  return ok();
}

// Removes children before their directory by visiting each directory twice. For a directory d
// holding x and y, the first visit leaves d, y, x on the stack with x on top; x and y are
// unlinked, then d is popped again and removed, which makes `removed` 3. The limits are checked
// again because the tree may have grown since count_tree saw it. A failure stops the walk, and
// what was already removed stays removed.
Result<void> remove_tree(const std::string& top) {
  std::vector<Item> stack;
  stack.push_back(Item{nullptr, top, top, 1});
  std::uint32_t entries = 0;
  std::uint32_t removed = 0;
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    const int at = parent_fd(item.parent);
    if (item.after_children) {
      // The children have been popped by now, so this drops the last reference and closes the
      // directory before it is removed.
      item.self.reset();
      // AT_REMOVEDIR makes unlinkat act like rmdir, which fails if an entry has appeared since the
      // listing.
      if (::unlinkat(at, item.name.c_str(), AT_REMOVEDIR) != 0) return err(local_io_error("rmdir", item.path, errno));
      removed = saturating_add(removed);
      continue;
    }
    if (item.level > kTreeMaxDepth) return err(tree_limit_error(entries, item.level, removed, true));
    struct ::stat meta {};
    if (::fstatat(at, item.name.c_str(), &meta, AT_SYMLINK_NOFOLLOW) != 0) {
      return err(local_io_error("lstat", item.path, errno));
    }
    if (!S_ISDIR(meta.st_mode)) {
      if (::unlinkat(at, item.name.c_str(), 0) != 0) return err(local_io_error("remove", item.path, errno));
      removed = saturating_add(removed);
      continue;
    }
    int fd = open_dir_at(item.parent, item.name);
    if (fd < 0) return err(local_io_error("list", item.path, errno));
    auto self = std::make_shared<DirFd>(fd);
    std::vector<std::string> names;
    if (int e = list_names(fd, names)) return err(local_io_error("list", item.path, e));
    // The whole listing is counted before any of it is stacked, so a directory that breaks the
    // limit loses none of its own entries.
    for (std::size_t i = 0; i < names.size(); ++i) {
      entries = saturating_add(entries);
      if (entries > kTreeMaxEntries) return err(tree_limit_error(entries, item.level, removed, true));
    }
    // Level and path are copied out first, because `item` is moved back onto the stack before the
    // children are built from them.
    const std::uint32_t child_level = item.level + 1;
    std::string path = item.path;
    item.after_children = true;
    item.self = self;
    stack.push_back(std::move(item));
    // Reverse order on the stack, so they are taken in listing order.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      stack.push_back(Item{self, *it, path + "/" + *it, child_level});
    }
  }
  return ok();
}

}  // namespace

std::string tree_limit_error(std::uint32_t entries, std::uint32_t depth, std::uint32_t removed, bool partial) {
  return remote_tree_limit_error(entries, depth, removed, partial);
}

// The counter keeps names within one process apart: for "/srv/a.txt" and a count of 7 the last
// name is "a.txt.local-rename-7.rename".
std::string rename_staging_path(std::string_view path) {
  const std::uint64_t n = LocalFileIdCounter::next();
  return sibling_path(path, last_piece(path) + ".local-rename-" + std::to_string(n) + ".rename");
}

// Replaces an existing target in steps that can be undone: target to backup, source to staged,
// staged to target, then the backup is deleted. When a step fails, the earlier moves are reversed
// as far as possible and the error of the failed step is returned. `rename_call` must behave like
// rename(2): 0 on success, otherwise nonzero with errno set.
Result<void> rename_with_staging(const std::string& source, const std::string& target, RenameCall rename_call) {
  const std::string staged = rename_staging_path(source);
  if (exists_nofollow(staged)) return err("EINVAL: Could not allocate a rename staging name");
  std::optional<std::string> backup;
  struct ::stat meta {};
  if (::lstat(target.c_str(), &meta) == 0) {
    // A directory is refused before anything has moved, so there is nothing to undo.
    if (S_ISDIR(meta.st_mode)) return err("EISDIR: " + target + " is a directory");
    std::string b = rename_staging_path(target);
    if (exists_nofollow(b)) return err("EINVAL: Could not allocate a rename staging name");
    if (rename_call(target.c_str(), b.c_str()) != 0) return err(local_io_error("stage target", target, errno));
    backup = std::move(b);
  }
  if (rename_call(source.c_str(), staged.c_str()) != 0) {
    // Saved first, because the rename that restores the target may overwrite errno.
    const int e = errno;
    if (backup) (void)rename_call(backup->c_str(), target.c_str());
    return err(local_io_error("rename", source, e));
  }
  if (rename_call(staged.c_str(), target.c_str()) != 0) {
    const int e = errno;
    // The source gets its name back before the backup returns to the target.
    if (exists_nofollow(staged)) (void)rename_call(staged.c_str(), source.c_str());
    if (backup) (void)rename_call(backup->c_str(), target.c_str());
    return err(local_io_error("rename", target, e));
  }
  // The backup goes last: until the new file is in place it is the only copy of the old target.
  if (backup && ::unlink(backup->c_str()) != 0) return err(local_io_error("remove rename backup", *backup, errno));
  return ok();
}

Result<std::string> local_fs_rename_body(const std::string& old_path, const std::string& new_path, bool overwrite) {
  auto from = guard_local_mutation(old_path);
  if (!from) return from.take_err();
  auto to = guard_local_mutation(new_path);
  if (!to) return to.take_err();
  struct ::stat meta {};
  if (::lstat(from->c_str(), &meta) != 0) return err("ENOENT: " + *from + ": no such file or directory");
  // Must come before the check of the target, which would find the object itself and answer EEXIST
  // or try to stage it.
  if (*from == *to) return answer_text(to_ordered_json(RenameResult{*from, *to}));

  struct ::stat old_meta {};
  struct ::stat new_meta {};
  // The target often does not exist yet, so the device is then taken from the path that
  // sibling_path gives for an empty name.
  bool new_known = ::stat(to->c_str(), &new_meta) == 0;
  if (!new_known) new_known = ::stat(sibling_path(*to, "").c_str(), &new_meta) == 0;
  // If either side cannot be read, the comparison is skipped and the rename itself reports any
  // failure.
  if (::stat(from->c_str(), &old_meta) == 0 && new_known && old_meta.st_dev != new_meta.st_dev) {
    return err("EINVAL: cross-device move is not supported");
  }

  struct ::stat target {};
  // lstat sees a link at the target as an occupied name, even when it points nowhere.
  if (::lstat(to->c_str(), &target) == 0) {
    if (S_ISDIR(target.st_mode)) return err("EISDIR: " + *to + " is a directory");
    if (!overwrite) return err("EEXIST: " + *to + " already exists");
    auto staged = rename_with_staging(*from, *to);
    if (!staged) return staged.take_err();
  } else if (::rename(from->c_str(), to->c_str()) != 0) {
    return err(local_io_error("rename", *from, errno));
  }
  return answer_text(to_ordered_json(RenameResult{*from, *to}));
}

Result<std::string> local_fs_remove_body(const std::string& path, bool recursive) {
  auto normal = guard_local_mutation(path);
  if (!normal) return normal.take_err();
  struct ::stat meta {};
  if (::lstat(normal->c_str(), &meta) != 0) {
    if (errno == ENOENT) return err("ENOENT: " + *normal + ": no such file or directory");
    return err(local_io_error("lstat", *normal, errno));
  }
  if (!S_ISDIR(meta.st_mode)) {
    // A link is removed itself, never what it points to.
    if (::unlink(normal->c_str()) != 0) return err(local_io_error("remove", *normal, errno));
  } else if (!recursive) {
    int fd = open_dir_at(nullptr, *normal);
    if (fd < 0) return err(local_io_error("list", *normal, errno));
    // Closes the descriptor on each of the returns below.
    DirFd dir(fd);
    std::vector<std::string> first;
    if (int e = list_names(fd, first, 1)) return err(local_io_error("list", *normal, e));
    if (!first.empty()) return err("ENOTEMPTY: " + *normal + ": directory not empty");
    // rmdir fails by itself if an entry was added after the listing, so the earlier look serves
    // only to give the clearer message.
    if (::rmdir(normal->c_str()) != 0) return err(local_io_error("rmdir", *normal, errno));
  } else {
    // Two passes: the count changes nothing, so a tree that is too large is normally refused whole
    // and not half removed.
    auto counted = count_tree(*normal);
    if (!counted) return counted.take_err();
    auto gone = remove_tree(*normal);
    if (!gone) return gone.take_err();
  }
  return answer_text(to_ordered_json(RemoveResult{*normal, true}));
}

}  // namespace otl::files
