#pragma once
// Assembles the server's request lines from the bytes a connection receives. Pure: no socket,
// so the same routine runs under the fuzzer.
#include <cstddef>
#include <string>
#include <string_view>

namespace otl::agent {

class LineAssembler {
 public:
  enum class Outcome { line, too_long, need_more };
  struct Step {
    Outcome outcome;
    std::size_t consumed;  // bytes of the input used up by this step
  };

  explicit LineAssembler(std::size_t max_line_bytes) : max_(max_line_bytes) {}

  // Takes bytes up to and including the next "\n". A line whose bytes before the "\n" (a "\r"
  // included) exceed the limit is reported as too long as soon as that is known, without
  // waiting for its end. After `line`, take_line() answers it with one trailing "\r" removed.
  Step feed(std::string_view input);
  std::string take_line();
  // Bytes of an unfinished line collected so far (discarded at end of input).
  std::size_t pending() const { return buffer_.size(); }

 private:
  std::size_t max_;
  std::string buffer_;
  bool complete_ = false;
};

// Empty when the bytes are well-formed UTF-8, else the decoder's complaint.
std::string utf8_error(std::string_view bytes);

}  // namespace otl::agent
