/*
 * Builds error values, joins and splits the "code: message" text, and picks a code for text that
 * has none. The readers share split_coded_error and differ in what they accept: error_from_coded
 * takes whatever code the split finds, while coded_or and command_error_from_text also require it
 * to be in kErrorCodes.
 */
#include "otl/core/error.hpp"

#include "otl/core/text.hpp"

namespace otl {

AppError make_command_error(std::string_view code, std::string message) {
  return AppError{std::string(code), std::move(message), std::nullopt};
}

AppError make_internal_error(std::string_view message) {
  return AppError{"internal", std::string(message), std::nullopt};
}

AppError make_detailed_command_error(std::string_view code, std::string message, nlohmann::json details) {
  return AppError{std::string(code), std::move(message), std::move(details)};
}

nlohmann::json serialize_command_error(AppError error) {
  nlohmann::json out = nlohmann::json::object();
  out["code"] = std::move(error.code);
  out["message"] = std::move(error.message);
  // Without details the key is left out rather than written as null.
  if (error.details) out["details"] = std::move(*error.details);
  return out;
}

// The result holds views into the given text, which must outlive them. "ENOENT: open: gone" gives
// code "ENOENT" and message "open: gone".
std::optional<CodedError> split_coded_error(std::string_view text) {
  auto at = text.find(": ");
  if (at == std::string_view::npos) return std::nullopt;
  auto code = text.substr(0, at);
  auto message = text.substr(at + 2);
  // White space before the separator marks an ordinary sentence: "cannot connect: refused" is not
  // coded.
  if (code.empty() || message.empty() || contains_unicode_space(code)) return std::nullopt;
  return CodedError{code, message};
}

std::string coded(std::string_view code, std::string_view message) {
  std::string out;
  out.reserve(code.size() + 2 + message.size());
  out.append(code).append(": ").append(message);
  return out;
}

AppError classify_session_error(std::string_view text) {
  // The search is case-sensitive, hence the two spellings below.
  auto has = [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; };
  const char* code = "internal";
  // The first match wins, so a text naming both a host key and authentication answers host_key.
  if (has("host key") || has("Host key")) {
    code = "host_key";
  } else if (has("authentication") || has("Authentication")) {
    code = "authentication";
  } else if (has("must not be empty") || has("must be between") || has("is required") ||
             has("must not exceed") || has("hop must not point at") || has("duplicate of the previous hop")) {
    code = "validation";
  } else if (has("timed out after")) {
    code = "ETIMEDOUT";
  }
  return make_command_error(code, std::string(text));
}

AppError error_from_coded(std::string_view text, std::string_view fallback_code) {
  if (auto split = split_coded_error(text)) {
    return make_command_error(split->code, std::string(split->message));
  }
  return make_command_error(fallback_code, std::string(text));
}

bool is_error_code(std::string_view code) {
  for (auto known : kErrorCodes) {
    if (known == code) return true;
  }
  return false;
}

std::string coded_or(std::string text, std::string_view fallback_code) {
  if (auto split = split_coded_error(text); split && is_error_code(split->code)) return text;
  // An unlisted prefix stays in the message: "foo: bar" with fallback "EIO" becomes "EIO: foo:
  // bar".
  return coded(fallback_code, text);
}

AppError command_error_from_text(std::string_view text) {
  if (auto split = split_coded_error(text); split && is_error_code(split->code)) {
    return make_command_error(split->code, std::string(split->message));
  }
  return classify_session_error(text);
}

}  // namespace otl
