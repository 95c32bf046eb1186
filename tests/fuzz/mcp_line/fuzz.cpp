// The MCP server's line reader and request checks, fed the input in chunks whose sizes come
// from the input itself. Checked: every line answered is the bytes between line feeds and within
// the limit; a too-long notice only for a line that really passed it; every answer the checks
// build encodes; a tools/call's argument checks never throw.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "otl/mcp/line_reader.hpp"
#include "otl/mcp/server.hpp"
#include "otl/mcp/tools.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t limit = 1 + std::size_t{data[0]} * 4;
  const std::size_t chunk = 1 + data[1];
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::size_t pos = 0;
  auto read = [&](char* buffer, std::size_t capacity) -> otl::Result<std::size_t> {
    const std::size_t n = std::min({chunk, capacity, input.size() - pos});
    std::copy_n(input.data() + pos, n, buffer);
    pos += n;
    return n;
  };
  otl::mcp::McpLineReader reader(read, limit);
  std::size_t line_start = 0;
  for (int steps = 0; steps < 100000; ++steps) {
    auto item = reader.next();
    if (!item) std::abort();
    using Kind = otl::mcp::McpLineReader::Item::Kind;
    const auto nl = input.find('\n', line_start);
    const std::size_t end = nl == std::string_view::npos ? input.size() : nl;
    if (item->kind == Kind::end) {
      if (line_start < input.size()) std::abort();
      return 0;
    }
    if (item->kind == Kind::too_long) {
      if (end - line_start <= limit) std::abort();
    } else {
      if (item->line != input.substr(line_start, end - line_start) || item->line.size() > limit) std::abort();
      auto outcome = otl::mcp::read_request_line(item->line);
      if (outcome.kind == otl::mcp::LineOutcome::Kind::respond) (void)outcome.response.dump();
      if (outcome.kind == otl::mcp::LineOutcome::Kind::request) {
        (void)outcome.id.dump();
        if (outcome.method == "tools/call") {
          auto checked = otl::mcp::check_tool_call(outcome.params, data[0] & 1);
          if (const auto* r = std::get_if<otl::mcp::ToolRequest>(&checked)) (void)r->params.dump();
        }
      }
    }
    line_start = end + 1;
  }
  return 0;
}
