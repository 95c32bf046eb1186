#pragma once
// The command error value and the coded error text by which failures travel inside the back end.
//
// The rule: a failure travels as a Result<T> whose text is coded ("code: message") by the
// place that knows the cause, using coded(). Nothing downstream searches a message's words to
// find its code; command_error_from_text splits the code off where the reply is settled. Only
// texts that arrive uncoded (the session, connection and settings failures whose codes the
// contract defines by wording) go through classify_session_error.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace otl {

// The closed list of codes the page understands, in the contract's order.
inline constexpr std::array<std::string_view, 28> kErrorCodes = {
    "validation", "not_found", "authentication", "host_key", "credential", "sftp",     "ECONFLICT",
    "EEXIST",     "ENOTEMPTY", "EISDIR",         "ETOOLARGE", "ETREELIMIT", "EACCES",  "ENOENT",
    "EINVAL",     "ESIZE",     "EIO",            "exec",      "terminal",   "ETIMEDOUT", "forward",
    "cancelled",  "internal",  "localfs",        "EQUOTA",    "EBUSY",      "interrupted", "agent"};

struct AppError {
  std::string code;
  std::string message;
  std::optional<nlohmann::json> details;  // never holds a secret
};

AppError make_command_error(std::string_view code, std::string message);
AppError make_internal_error(std::string_view message);
AppError make_detailed_command_error(std::string_view code, std::string message, nlohmann::json details);

// Generic JSON value: members in key order, so "code", then "details", then "message".
nlohmann::json serialize_command_error(AppError error);

struct CodedError {
  std::string_view code;
  std::string_view message;
};

// "code: message" split at the first colon-blank; nothing when the text is not coded.
std::optional<CodedError> split_coded_error(std::string_view text);

// Builds the coded text for a code and message.
std::string coded(std::string_view code, std::string_view message);

// Gives an uncoded session, connection or settings failure its code by its wording.
AppError classify_session_error(std::string_view text);

// A coded text keeps its code; anything else becomes the given fallback code.
AppError error_from_coded(std::string_view text, std::string_view fallback_code);

// One of kErrorCodes.
bool is_error_code(std::string_view code);

// The text itself when it is coded with one of kErrorCodes, else the text under the fallback
// code: for a caller whose failures without a code of their own all mean one thing.
std::string coded_or(std::string text, std::string_view fallback_code);

// The reading of a failure text where a command settles: a text coded with one of kErrorCodes
// keeps its code and message; any other text is given its code by classify_session_error.
AppError command_error_from_text(std::string_view text);

}  // namespace otl
