#pragma once
// The SSH engine's failure value: a kind that callers branch on (a timed-out step reads
// differently from a refused one) and the text that goes into their messages.
#include <cassert>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "otl/core/text.hpp"

namespace otl::ssh {

enum class ErrorKind {
  failed,     // the library or the system reported a failure; `message` carries its text
  timeout,    // a bounded step ran out of time
  closed,     // the connection or channel is gone (or was never established)
  cancelled,  // the awaiting caller cancelled the operation
  refused,    // the server refused a channel open (`code` holds the RFC 4254 reason code)
  denied,     // the server answered a request with failure (channel request, global request)
  host_key,   // the host-key check of the connection's handler refused the key
  sftp,       // the SFTP server answered with a status (`code` holds the SSH_FX_* code)
  protocol,   // the peer sent something malformed
};

struct Error {
  ErrorKind kind = ErrorKind::failed;
  std::string message;
  std::uint32_t code = 0;
};

// Messages often carry the peer's own words (a disconnect reason, an open-failure description,
// an SFTP status text), which may be any bytes; every message leaves the engine as UTF-8 so
// that no answer built from it can fail to encode.
inline Error make_error(ErrorKind kind, std::string message, std::uint32_t code = 0) {
  if (!is_valid_utf8(message)) message = utf8_lossy(message);
  return Error{kind, std::move(message), code};
}

// A value or an Error. Converts implicitly from both.
template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
                                                !std::is_same_v<std::decay_t<U>, Expected>>>
  Expected(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Error e) : error_(std::move(e)), ok_(false) {}
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const& { assert(!ok_); return error_; }
  Error&& error() && { assert(!ok_); return std::move(error_); }

 private:
  Error error_;
  bool ok_ = true;
};

}  // namespace otl::ssh
