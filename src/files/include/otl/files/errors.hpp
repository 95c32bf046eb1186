#pragma once
// The coded texts the file code builds while it works, and the two mappers that turn such a
// text into the command error at the end of a command: map_file_error for the remote
// commands, map_local_fs_error for the local ones.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "otl/core/error.hpp"
#include "otl/files/records.hpp"
#include "otl/ssh/expected.hpp"

namespace otl::files {

// "{code}: {message}".
std::string prefix_error_code(std::string_view code, std::string_view message);
std::string prefix_local_error_code(std::string_view code, std::string_view message);

// "ETOOLARGE: size={} maxBytes={} ({reason})"; the mappers read the numbers back.
std::string format_too_large_error(std::uint64_t size, std::uint64_t max_bytes, std::string_view reason);
std::string local_too_large_error(std::uint64_t size, std::uint64_t max_bytes, std::string_view reason);

// How an SFTP failure reads in messages: a status reply as "{status text}: {server text}"
// ("No such file", "Permission denied", ... for codes 0 to 8), a lost channel as "I/O: {}",
// a time-out as "Timeout", a malformed reply as "Unexpected packet".
std::string sftp_error_description(const ssh::Error& error);
// The server's status, read by its number.
bool is_no_such_file(const ssh::Error& error);
bool is_permission_denied(const ssh::Error& error);

// A failed request on one path: "ENOENT: {path}: no such file or directory ({operation})"
// for status "no such file", else "SFTP {operation} failed for {path}: {description}".
std::string sftp_status_error(std::string_view operation, std::string_view path, const ssh::Error& error);

// A failed local call: "{code}: {operation} failed for {path}: {system text} (os error {n})",
// the code by the kind of failure; EXDEV reads "...: cross-device move is not supported".
// The path is shown with bytes that are not UTF-8 replaced.
std::string local_io_error(std::string_view operation, std::string_view path, int errnum);

// A text coded with a file code, validation or not_found (the session registry's) keeps it;
// an uncoded remote text is read by its words: "Permission denied" is EACCES, "not found"
// not_found, anything else sftp.
AppError map_file_error(std::string_view text);
AppError map_local_fs_error(std::string_view text);

std::optional<TooLargeDetails> parse_too_large_details(std::string_view message);
std::optional<TreeLimitDetails> parse_tree_limit_details(std::string_view message);
// The first white-space token that begins with "{key}=" and whose rest reads as a number
// once the non-digits at both of its ends are stripped.
std::optional<std::uint64_t> parse_number_after_key(std::string_view message, std::string_view key);

}  // namespace otl::files
