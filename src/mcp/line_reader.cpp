/*
 * Cuts a byte stream into lines using one fixed buffer and a partial line that survives from one
 * read to the next. Each call of next() uses up buffered bytes first and reads again only when
 * none are left.
 */
#include "otl/mcp/line_reader.hpp"

#include <cstring>
#include <utility>

namespace otl::mcp {

McpLineReader::McpLineReader(ReadFn read, std::size_t max_line_bytes) : read_(std::move(read)), max_(max_line_bytes) {}

Result<McpLineReader::Item> McpLineReader::next() {
  for (;;) {
    if (begin_ == end_) {
      OTL_ASSIGN(std::size_t n, read_(buffer_, sizeof buffer_));
      begin_ = 0;
      end_ = n < sizeof buffer_ ? n : sizeof buffer_;
      if (end_ == 0) {
        if (discarding_) {
          discarding_ = false;
          return Item{Item::Kind::too_long, {}};
        }
        // Input that ends without a line feed still yields its last line; the following call reads
        // again and reports the end.
        if (!line_.empty()) return Item{Item::Kind::line, std::exchange(line_, {})};
        return Item{Item::Kind::end, {}};
      }
    }
    const char* start = buffer_ + begin_;
    const std::size_t available = end_ - begin_;
    const void* nl = std::memchr(start, '\n', available);
    const std::size_t chunk = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : available;
    begin_ += chunk + (nl ? 1 : 0);
    if (!discarding_) {
      // With a limit of 10, 8 held bytes and a chunk of 2 fit; a chunk of 3 starts discarding. The
      // swap also releases the memory.
      if (line_.size() + chunk > max_) {
        std::string().swap(line_);
        discarding_ = true;
      } else {
        line_.append(start, chunk);
      }
    }
    if (nl) {
      if (discarding_) {
        discarding_ = false;
        return Item{Item::Kind::too_long, {}};
      }
      return Item{Item::Kind::line, std::exchange(line_, {})};
    }
  }
}

}  // namespace otl::mcp
