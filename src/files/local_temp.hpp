#pragma once
// The local steps that uploads and downloads share: a temporary file created exclusively (a
// name planted beforehand, a link above all, is never opened) and a move into place that
// refuses an occupied name. Whole writes are core's write_all.
#include <string>
#include <string_view>

namespace otl::files::detail {

// A new file of that name (0666 before the umask), opened for writing; the descriptor, or
// -errno (-EEXIST when the name is taken, whatever it names).
int create_exclusive(const std::string& path);
// Moves `from` onto `to` only while `to` does not exist; 0 or the errno (EEXIST when taken).
int rename_noreplace(const std::string& from, const std::string& to);
// Makes the directory entry of a rename durable; failures are ignored.
void sync_parent_dir(const std::string& path);

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  // Closes now; 0 or the errno.
  int close();
};

}  // namespace otl::files::detail
