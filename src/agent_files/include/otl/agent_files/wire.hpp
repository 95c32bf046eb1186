#pragma once
// The bridge's lines: one compact JSON object followed by "\n", in both directions.
//
// Server to client: an Envelope, `id` then `event` then the kind's members in their fixed order.
// Client to server: a Request {id, method, params, token}.
// Framing ("\n", the server dropping one "\r", the client dropping trailing white space) belongs
// to the connection and the client; these routines see one line without its end.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "otl/agent_files/task_record.hpp"
#include "otl/core/json.hpp"
#include "otl/core/json_record.hpp"
#include "otl/core/result.hpp"

namespace otl::agent {

// Carried by the hello line and the endpoint descriptor; clients compare both with theirs.
inline constexpr std::uint32_t kBridgeProtocolVersion = 1;

// The event kinds, in the order of the BridgeEvent alternatives.
namespace event {
struct Hello {
  std::uint32_t protocol = kBridgeProtocolVersion;
  std::string app = "ostrel";
  std::string transport = "tcp";
  bool operator==(const Hello&) const = default;
};
// `data` of the two output kinds is the Base64 text of the raw bytes (see output_event).
struct Stdout {
  std::string data;
  bool operator==(const Stdout&) const = default;
};
struct Stderr {
  std::string data;
  bool operator==(const Stderr&) const = default;
};
// A generic value: every object inside it is written with its keys in ascending byte order.
struct Result {
  json::Json data;
  bool operator==(const Result&) const = default;
};
struct Task {
  TaskRecord task;
  bool operator==(const Task&) const = default;
};
struct Exit {
  std::optional<std::int32_t> code;
  std::optional<std::string> signal;
  bool timed_out = false;
  bool cancelled = false;
  bool operator==(const Exit&) const = default;
};
struct Error {
  std::string code;
  std::string message;
  bool operator==(const Error&) const = default;
};
struct Notice {
  std::string message;
  bool operator==(const Notice&) const = default;
};
struct Closed {
  std::string reason;
  bool operator==(const Closed&) const = default;
};

// Each kind's members after `id` and `event`, in line order.
constexpr auto record_fields(json::Tag<Hello>) {
  return json::record("Hello", json::required_field("protocol", &Hello::protocol),
                      json::required_field("app", &Hello::app), json::required_field("transport", &Hello::transport));
}
constexpr auto record_fields(json::Tag<Stdout>) { return json::record("Stdout", json::required_field("data", &Stdout::data)); }
constexpr auto record_fields(json::Tag<Stderr>) { return json::record("Stderr", json::required_field("data", &Stderr::data)); }
constexpr auto record_fields(json::Tag<Result>) { return json::record("Result", json::required_field("data", &Result::data)); }
constexpr auto record_fields(json::Tag<Task>) { return json::record("Task", json::required_field("task", &Task::task)); }
// `code` and `signal` are written as null when absent; a missing `cancelled` reads as false.
constexpr auto record_fields(json::Tag<Exit>) {
  return json::record("Exit", json::optional_field("code", &Exit::code), json::optional_field("signal", &Exit::signal),
                      json::required_field("timedOut", &Exit::timed_out),
                      json::optional_field("cancelled", &Exit::cancelled));
}
constexpr auto record_fields(json::Tag<Error>) {
  return json::record("Error", json::required_field("code", &Error::code),
                      json::required_field("message", &Error::message));
}
constexpr auto record_fields(json::Tag<Notice>) {
  return json::record("Notice", json::required_field("message", &Notice::message));
}
constexpr auto record_fields(json::Tag<Closed>) {
  return json::record("Closed", json::required_field("reason", &Closed::reason));
}
using json::to_ordered_json;
}  // namespace event

using BridgeEvent = std::variant<event::Hello, event::Stdout, event::Stderr, event::Result, event::Task, event::Exit,
                                 event::Error, event::Notice, event::Closed>;

struct Envelope {
  std::string id;  // the request's id as received; "" for hello and unattributed errors
  BridgeEvent event;
  bool operator==(const Envelope&) const = default;
};

// "hello", "stdout", ... "closed".
std::string_view event_name(const BridgeEvent& event);

// A Stdout or Stderr event carrying `bytes` (any bytes, UTF-8 or not) as Base64.
event::Stdout stdout_event(std::string_view bytes);
event::Stderr stderr_event(std::string_view bytes);

// The compact line without its "\n". Fails only on text that is not UTF-8 (in practice inside
// a task record; senders build their messages as UTF-8).
otl::Result<std::string> encode_bridge_event(const Envelope& envelope);

// The sending side of a connection's outgoing line queue. The connection's writer adds the
// "\n"; a queue that is closing drops what it is given without telling the sender. Lines from
// concurrent senders are pushed whole.
class EventQueue {
 public:
  virtual ~EventQueue() = default;
  virtual void push_line(std::string line) = 0;
  // Bytes queued and not yet written to the client (0 once nothing more will be written), so
  // a sender that can pause, such as a log reader, lets a slow client catch up.
  virtual std::size_t unsent_bytes() { return 0; }
};

// Encodes and queues one envelope; an envelope that cannot be encoded is dropped silently.
void write_bridge_event(EventQueue& queue, Envelope envelope);

struct Request {
  std::string id;           // "" when absent
  std::string method;       // required
  json::Json params;        // null when absent; a key repeated inside keeps its last value
  std::string token;        // "" when absent
  bool operator==(const Request&) const = default;
};

// One request line (without its "\n"; one trailing "\r" is JSON white space anyway). A member
// given twice, a missing `method`, a wrong type or trailing text is refused with the reader's
// text naming line and column; members not listed are ignored.
otl::Result<Request> parse_bridge_request(std::string_view line);

// One event line as a client reads it (trailing white space already removed). Refuses, with the
// reader's text: not an object, trailing text, `event` missing or outside the nine kinds, a
// required member of the kind missing, a wrong type or range, a member of the kind (or `id`,
// `event`) given twice. Members of other kinds are ignored.
otl::Result<Envelope> decode_bridge_envelope(std::string_view line);

}  // namespace otl::agent
