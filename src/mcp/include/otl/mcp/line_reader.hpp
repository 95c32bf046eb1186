#pragma once
// The MCP line reader: lines of standard input up to a byte limit. An over-long line is dropped
// chunk by chunk as it streams in, never kept whole.
#include <cstddef>
#include <functional>
#include <string>

#include "otl/core/result.hpp"

namespace otl::mcp {

class McpLineReader {
 public:
  // Fills up to `capacity` bytes; 0 is the end of input; a failure text ends the reading.
  using ReadFn = std::function<Result<std::size_t>(char* buffer, std::size_t capacity)>;
  static constexpr std::size_t kBufferBytes = 8192;

  McpLineReader(ReadFn read, std::size_t max_line_bytes);

  struct Item {
    enum class Kind { line, too_long, end } kind = Kind::end;
    std::string line;  // without its line feed
  };
  // The next line, the notice of one that passed the limit, or the end of input.
  Result<Item> next();

 private:
  ReadFn read_;
  std::size_t max_;
  std::string line_;
  bool discarding_ = false;
  char buffer_[kBufferBytes];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace otl::mcp
