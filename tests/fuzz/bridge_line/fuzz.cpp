// The server's line assembly, fed the input in chunks whose sizes come from the input itself.
// Checked: every line answered is within the limit and equals the bytes between newlines (one
// "\r" removed); a too-long outcome only for a line that really exceeds the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "otl/agent_files/line_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t limit = 1 + data[0] % 64;
  const std::size_t chunk = 1 + data[1] % 17;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  otl::agent::LineAssembler assembler(limit);
  std::size_t pos = 0;
  std::size_t line_start = 0;
  while (pos < input.size()) {
    const auto piece = input.substr(pos, chunk);
    std::size_t used = 0;
    while (used < piece.size()) {
      const auto step = assembler.feed(piece.substr(used));
      if (step.consumed > piece.size() - used) std::abort();
      used += step.consumed;
      const std::size_t at = pos + used;
      if (step.outcome == otl::agent::LineAssembler::Outcome::too_long) {
        const auto nl = input.find('\n', line_start);
        const std::size_t end = nl == std::string_view::npos ? input.size() : nl;
        if (end - line_start <= limit) std::abort();
        return 0;  // the connection closes here
      }
      if (step.outcome == otl::agent::LineAssembler::Outcome::line) {
        std::string expected(input.substr(line_start, at - 1 - line_start));
        if (expected.size() > limit) std::abort();
        if (!expected.empty() && expected.back() == '\r') expected.pop_back();
        if (assembler.take_line() != expected) std::abort();
        line_start = at;
      } else if (step.consumed == 0 && used < piece.size()) {
        std::abort();  // need_more must use up what it is given
      }
    }
    pos += piece.size();
  }
  (void)otl::agent::utf8_error(input);
  return 0;
}
