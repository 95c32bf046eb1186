/*
 * Builds the control messages of local and remote terminals, turns them into JSON and sends them
 * to the page. The factories fill only the fields their type uses, and control_json writes only
 * those, so a new field needs a change in both. Closing goes through a shared atomic flag that
 * lets one closed message out per terminal. Size limits and the mapping of error texts to codes
 * are kept here too.
 */
#include "otl/terminal/records.hpp"

#include <algorithm>

#include "otl/core/error_map.hpp"

namespace otl::terminal {

TerminalControl TerminalControl::started(std::string id) {
  TerminalControl c;
  c.type = Type::started;
  c.terminal_id = std::move(id);
  return c;
}

TerminalControl TerminalControl::exit(std::string id, std::optional<std::uint32_t> code,
                                      std::optional<std::string> signal) {
  TerminalControl c;
  c.type = Type::exit;
  c.terminal_id = std::move(id);
  c.code = code;
  c.signal = std::move(signal);
  return c;
}

TerminalControl TerminalControl::closed(std::string id, std::string_view reason, std::string_view message) {
  TerminalControl c;
  c.type = Type::closed;
  c.terminal_id = std::move(id);
  c.reason = std::string(reason);
  c.message = std::string(message);
  return c;
}

TerminalControl TerminalControl::error(std::string id, std::string_view message) {
  TerminalControl c;
  c.type = Type::error;
  c.terminal_id = std::move(id);
  c.message = std::string(message);
  return c;
}

// An exit message carries both code and signal, with null for a missing one, so the page can rely
// on the keys. In an exit the code is a number; in an error it is the string "terminal".
std::string control_json(const TerminalControl& control) {
  json::OrderedJson out = json::OrderedJson::object();
  switch (control.type) {
    case TerminalControl::Type::started:
      out["type"] = "started";
      out["terminalId"] = control.terminal_id;
      break;
    case TerminalControl::Type::exit:
      out["type"] = "exit";
      out["terminalId"] = control.terminal_id;
      out["code"] = control.code ? json::OrderedJson(*control.code) : json::OrderedJson(nullptr);
      out["signal"] = control.signal ? json::OrderedJson(*control.signal) : json::OrderedJson(nullptr);
      break;
    case TerminalControl::Type::closed:
      out["type"] = "closed";
      out["terminalId"] = control.terminal_id;
      out["reason"] = control.reason;
      out["message"] = control.message;
      break;
    case TerminalControl::Type::error:
      out["type"] = "error";
      out["terminalId"] = control.terminal_id;
      out["code"] = "terminal";
      out["message"] = control.message;
      break;
  }
  // Replacement of invalid UTF-8: a server's signal name is outside input.
  return out.dump(-1, ' ', false, json::OrderedJson::error_handler_t::replace);
}

// Zero becomes 1 and 5000 becomes 1000, which also fits the unsigned short fields of the
// terminal's window size.
TerminalSize clamp_terminal_size(std::uint32_t cols, std::uint32_t rows) {
  auto clamp = [](std::uint32_t v) { return std::clamp<std::uint32_t>(v, 1, 1000); };
  return TerminalSize{clamp(cols), clamp(rows)};
}

void send_terminal_control(Channel& on_control, const TerminalControl& control) {
  (void)on_control.send_json(control_json(control));
}

bool emit_terminal_closed_once(Channel& on_control, std::atomic<bool>& closed_once, const std::string& terminal_id,
                               std::string_view reason, std::string_view message) {
  // The exchange is atomic, so of two racing closers one sees false and sends; the other's reason
  // and message are dropped.
  if (closed_once.exchange(true)) return false;
  send_terminal_control(on_control, TerminalControl::closed(terminal_id, reason, message));
  return true;
}

namespace {

// The codes that error texts in this module put before the colon, as in "not_found: Local terminal
// is closing".
constexpr CodeRow kTerminalCodes[] = {{"validation", "validation"}, {"not_found", "not_found"}, {"terminal", "terminal"}};
constexpr UncodedRow kTerminalUncoded[] = {{"not found", "not_found"}};

}  // namespace

AppError map_terminal_error(std::string_view text) {
  return map_error(text, {kTerminalCodes, kTerminalUncoded, "terminal"});
}

}  // namespace otl::terminal
