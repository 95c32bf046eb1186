#pragma once
// A command's error mapper as rows: the code a failure text answers, decided by the code it
// was given where it arose.
#include <optional>
#include <span>
#include <string_view>

#include "otl/core/error.hpp"

namespace otl {

// A command's error map, written as rows. A text coded with a code that has a row answers the
// row's code and the message after the code. Any other text keeps its whole wording as the
// message: it answers the code of the first uncoded row whose words it holds, else the map's
// default. Uncoded rows are only for a command whose documented reading of an uncoded text goes
// by its words (the texts it reads are fixed where they arise, for other readers too).
struct CodeRow {
  std::string_view from;
  std::string_view to;
};
struct UncodedRow {
  std::string_view words;
  std::string_view code;
};
struct ErrorMap {
  std::span<const CodeRow> codes;
  std::span<const UncodedRow> uncoded;
  std::string_view otherwise;
};

// The row a coded text's code takes in the map, if any.
std::optional<std::string_view> mapped_code(std::string_view code, std::span<const CodeRow> rows);

AppError map_error(std::string_view text, const ErrorMap& map);

// The code a text is coded with, when it is coded with one of kErrorCodes.
std::optional<std::string_view> error_code_of(std::string_view text);

}  // namespace otl
