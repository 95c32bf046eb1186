/*
 * Turns failure text into a command error through caller-supplied tables. The text's own code is
 * looked up first, then its wording, then the map's default applies.
 */
#include "otl/core/error_map.hpp"

namespace otl {

std::optional<std::string_view> mapped_code(std::string_view code, std::span<const CodeRow> rows) {
  // Rows are tried in order, so the first of two rows with the same code wins.
  for (const auto& row : rows) {
    if (row.from == code) return row.to;
  }
  return std::nullopt;
}

AppError map_error(std::string_view text, const ErrorMap& map) {
  if (auto split = split_coded_error(text)) {
    // A coded text without a row falls through to the wording search, and its code prefix then
    // stays in the message.
    if (auto code = mapped_code(split->code, map.codes)) return make_command_error(*code, std::string(split->message));
  }
  for (const auto& row : map.uncoded) {
    if (text.find(row.words) != std::string_view::npos) return make_command_error(row.code, std::string(text));
  }
  return make_command_error(map.otherwise, std::string(text));
}

std::optional<std::string_view> error_code_of(std::string_view text) {
  if (auto split = split_coded_error(text); split && is_error_code(split->code)) return split->code;
  return std::nullopt;
}

}  // namespace otl
