#pragma once
// The start and the end of every program that links the runtime. A main begins with
// begin_program() and returns end_program(code); nothing else is needed.
#include <chrono>
#include <functional>

namespace otl {

// How long the work still running at the end of a program gets to finish.
inline constexpr std::chrono::milliseconds kProgramEndBound{3000};

// SIGPIPE ignored: a write to a socket or pipe whose peer went away fails with EPIPE instead
// of ending the process; and the allocator's policy for large blocks set (see program.cpp).
void begin_program();

// Runs before the runtime ends (in the order added, each once): a subsystem that keeps work
// outside the runtime (threads of its own) ends it here, by the deadline it is given.
void at_program_end(std::function<void(std::chrono::steady_clock::time_point deadline)> step);

// Ends the program in order: the end steps run, then the process runtime takes no new work,
// lets what is running finish or gives it up within `bound`, and joins its threads. Answers
// `code` for main to return. When a blocking call would not end, the process leaves at once
// with `code` instead, without exit handlers, so no library is torn down under a live call.
int end_program(int code, std::chrono::milliseconds bound = kProgramEndBound);

}  // namespace otl
