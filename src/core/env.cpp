/*
 * Reads one environment variable as trimmed text and folds the unusable cases into an empty
 * optional.
 */
#include "otl/core/env.hpp"

#include <cstdlib>
#include <string_view>

#include "otl/core/text.hpp"

namespace otl {

std::optional<std::string> read_env_nonempty(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  std::string_view value(raw);
  // Validated first, so the trimming works on well-formed UTF-8 only.
  if (!is_valid_utf8(value)) return std::nullopt;
  value = trim_unicode(value);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

}  // namespace otl
