#pragma once
// Descriptors and child processes. Every descriptor the program holds is close-on-exec, so no
// program it starts inherits a listener, a connection or a file; and every child closes all
// it may still have inherited above standard error before it executes, which also covers a
// descriptor opened by a library (or by another thread between its open and its marking).
namespace otl {

// Marks the descriptor close-on-exec; false (errno set) when the system refuses.
bool set_close_on_exec(int fd);

// Closes every descriptor from `lowest` up, except `keep` (-1 for none). Only system calls, so
// it is safe between fork and exec.
void close_descriptors_from(int lowest, int keep = -1);

}  // namespace otl
