#pragma once
// What every terminal, remote or local, shares: its control messages, the answer of an open,
// the size clamp, the open token and the error mapping of the terminal commands.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "otl/core/error.hpp"
#include "otl/core/invoke.hpp"
#include "otl/core/json.hpp"
#include "otl/core/json_record.hpp"

namespace otl::terminal {

// Reasons of a `closed` message.
inline constexpr std::string_view kReasonRejected = "rejected";
inline constexpr std::string_view kReasonRemote = "remote";
inline constexpr std::string_view kReasonTransport = "transport";
inline constexpr std::string_view kReasonLocal = "local";

// The messages of `closed` (and of the `error` before a rejection).
inline constexpr std::string_view kRejectedRequest = "The server rejected the PTY or shell request";
inline constexpr std::string_view kRemoteShellExited = "The remote shell exited";
inline constexpr std::string_view kTransportClosed = "The SSH transport closed";
inline constexpr std::string_view kTerminalClosed = "Terminal closed";
inline constexpr std::string_view kClosingTerminals = "Application is closing terminals";
inline constexpr std::string_view kClosingLocalTerminals = "Application is closing local terminals";
inline constexpr std::string_view kSessionEnded = "The SSH session ended";
inline constexpr std::string_view kLocalShellExited = "The local shell exited";

// The most terminals, opening and open together, on one connection.
inline constexpr std::size_t kTerminalsPerConnection = 8;

struct TerminalControl {
  enum class Type { started, exit, closed, error };
  Type type = Type::started;
  std::string terminal_id;
  std::optional<std::uint32_t> code;  // exit
  std::optional<std::string> signal;  // exit
  std::string reason;                 // closed
  std::string message;                // closed, error

  static TerminalControl started(std::string id);
  static TerminalControl exit(std::string id, std::optional<std::uint32_t> code, std::optional<std::string> signal);
  static TerminalControl closed(std::string id, std::string_view reason, std::string_view message);
  static TerminalControl error(std::string id, std::string_view message);
};

// Compact JSON, keys in the order of the message's type.
std::string control_json(const TerminalControl& control);

struct TerminalOpenResult {
  std::string terminal_id;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  std::optional<std::string> shell;  // local terminals only
};

// `shell` is left out of a remote terminal's answer.
constexpr auto record_fields(json::Tag<TerminalOpenResult>) {
  using R = TerminalOpenResult;
  return json::record("TerminalOpenResult", json::required_field("terminalId", &R::terminal_id),
                      json::required_field("cols", &R::cols), json::required_field("rows", &R::rows),
                      json::optional_field("shell", &R::shell, json::Absent::omit));
}

struct TerminalSize {
  std::uint32_t cols;
  std::uint32_t rows;
};

constexpr auto record_fields(json::Tag<TerminalSize>) {
  return json::record("TerminalSize", json::required_field("cols", &TerminalSize::cols),
                      json::required_field("rows", &TerminalSize::rows));
}
using json::to_ordered_json;
// 0 becomes 1 and anything above 1000 becomes 1000, for both.
TerminalSize clamp_terminal_size(std::uint32_t cols, std::uint32_t rows);

// Set by a close that found the terminal still opening; the opener checks it before it
// publishes the terminal.
struct OpenToken {
  std::atomic<bool> cancelled{false};
};

// Sends the message; a page that has gone is not an error.
void send_terminal_control(Channel& on_control, const TerminalControl& control);

// Sends `closed` unless one was already sent for this flag. True when this call sent it.
bool emit_terminal_closed_once(Channel& on_control, std::atomic<bool>& closed_once, const std::string& terminal_id,
                               std::string_view reason, std::string_view message);

// The command error of every terminal command's failure text.
AppError map_terminal_error(std::string_view text);

}  // namespace otl::terminal
