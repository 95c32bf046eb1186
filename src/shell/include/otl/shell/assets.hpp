#pragma once
// The front-end files carried inside the program: a table of Brotli-compressed files by path,
// decoded when served. Knows nothing of the window toolkit.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "otl/core/result.hpp"

namespace otl::shell {

struct EmbeddedFile {
  std::span<const std::uint8_t> compressed;
  std::uint64_t size = 0;  // decoded size
};

class AssetTable {
 public:
  // Reads a pack written by the build's pack step.
  static Result<AssetTable> parse(std::span<const std::uint8_t> pack);
  // The files linked into this program.
  static const AssetTable& embedded();

  // Looks a request path up: "" and "/" give the default document, a query or fragment is
  // ignored, and percent-escapes are decoded.
  const EmbeddedFile* find(std::string_view request_path) const;
  Result<std::string> read(std::string_view request_path) const;
  std::size_t size() const { return files_.size(); }
  const std::map<std::string, EmbeddedFile, std::less<>>& files() const { return files_; }

 private:
  std::map<std::string, EmbeddedFile, std::less<>> files_;
};

Result<std::string> brotli_decode(std::span<const std::uint8_t> compressed, std::uint64_t size);

// The content type served for a path, chosen by its extension.
std::string_view content_type_for(std::string_view path);

// Normalises a request path to a table key, or nothing when it leaves the root.
std::optional<std::string> normalize_request_path(std::string_view request_path);

}  // namespace otl::shell
