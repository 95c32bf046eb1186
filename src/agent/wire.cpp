/*
 * Encodes bridge events as one-line JSON objects, queues them, and decodes envelopes and requests
 * from text. Encoding writes `id` and `event` first and then visits the event for its own members,
 * all flat in one object. Decoding reads the same two members, turns the event name into an index
 * and lets the same reader go on with the members of that kind. The name table, the order of the
 * variant's alternatives and the case numbers in read_event must agree.
 */
#include "otl/agent/wire.hpp"

#include <array>
#include <limits>

#include "otl/core/text.hpp"

namespace otl::agent {

namespace {

using json::Json;
using json::Node;

// The position carries the meaning: event_name looks a name up by the variant's index, and
// read_event switches on the same number, so `exit` at 5 must stay both alternative 5 and case 5.
constexpr std::array<std::string_view, 9> kEventNames = {"hello", "stdout", "stderr", "result", "task",
                                                         "exit",  "error",  "notice", "closed"};

// Appends `,"key":<value>` (or the first member without the comma).
void put(std::string& out, std::string_view key, const Json& value) {
  // A size of 1 means only the opening brace is there, so the first member gets no comma. The key
  // is copied without escaping and must need none.
  if (out.size() > 1) out += ',';
  out += '"';
  out += key;
  out += "\":";
  out += value.dump();
}

template <class T>
Json nullable(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

struct MemberWriter {
  std::string& out;
  void operator()(const event::Hello& e) const {
    put(out, "protocol", e.protocol);
    put(out, "app", e.app);
    put(out, "transport", e.transport);
  }
  void operator()(const event::Stdout& e) const { put(out, "data", e.data); }
  void operator()(const event::Stderr& e) const { put(out, "data", e.data); }
  void operator()(const event::Result& e) const { put(out, "data", e.data); }
  void operator()(const event::Task& e) const {
    // The comma is unconditional because `id` and `event` are already written. The record is
    // appended as text, and its failure is thrown so that encode_bridge_event can catch it like
    // any other.
    out += ",\"task\":";
    auto written = serialize_task_record(e.task, out);
    if (!written) throw std::runtime_error(std::move(written).error());
  }
  void operator()(const event::Exit& e) const {
    put(out, "code", nullable(e.code));
    put(out, "signal", nullable(e.signal));
    put(out, "timedOut", e.timed_out);
    put(out, "cancelled", e.cancelled);
  }
  void operator()(const event::Error& e) const {
    put(out, "code", e.code);
    put(out, "message", e.message);
  }
  void operator()(const event::Notice& e) const { put(out, "message", e.message); }
  void operator()(const event::Closed& e) const { put(out, "reason", e.reason); }
};

void require_object(const Node& node, std::string_view name) {
  if (node.kind != Node::Kind::object) json::fail_type(node, "struct " + std::string(name));
}

std::size_t read_event_kind(const Node& node) {
  if (node.kind != Node::Kind::string) json::fail_type(node, "a string");
  // Gathered only for the error text: by the time no name has matched, it lists the whole table.
  std::string expected;
  for (std::size_t i = 0; i < kEventNames.size(); ++i) {
    if (node.string == kEventNames[i]) return i;
    expected += (i ? ", `" : "`") + std::string(kEventNames[i]) + "`";
  }
  json::fail_at(node, "unknown variant `" + node.string + "`, expected one of " + expected);
}

// The kind's members from the same record reader that read `id` and `event`.
BridgeEvent read_event(json::RecordReader& r, std::size_t kind) {
  switch (kind) {
    case 0: {
      event::Hello e;
      r.required("protocol", e.protocol);
      r.required("app", e.app);
      r.required("transport", e.transport);
      return e;
    }
    case 1: {
      event::Stdout e;
      r.required("data", e.data);
      return e;
    }
    case 2: {
      event::Stderr e;
      r.required("data", e.data);
      return e;
    }
    case 3: {
      event::Result e;
      r.required("data", e.data);
      return e;
    }
    case 4: {
      event::Task e;
      r.required("task", e.task);
      return e;
    }
    case 5: {
      event::Exit e;
      // The 64-bit detour refuses values an int32 cannot hold: 2147483647 passes, 2147483648
      // fails.
      std::optional<std::int64_t> code;
      r.optional("code", code);
      if (code) {
        if (*code < std::numeric_limits<std::int32_t>::min() || *code > std::numeric_limits<std::int32_t>::max()) {
          json::fail_at(*r.node().member("code"), "invalid value: integer out of range, expected i32");
        }
        e.code = static_cast<std::int32_t>(*code);
      }
      r.optional("signal", e.signal);
      r.required("timedOut", e.timed_out);
      r.optional("cancelled", e.cancelled);
      return e;
    }
    case 6: {
      event::Error e;
      r.required("code", e.code);
      r.required("message", e.message);
      return e;
    }
    case 7: {
      event::Notice e;
      r.required("message", e.message);
      return e;
    }
    default: {
      event::Closed e;
      r.required("reason", e.reason);
      return e;
    }
  }
}

}  // namespace

std::string_view event_name(const BridgeEvent& event) { return kEventNames[event.index()]; }

// The bytes travel as base64, since command output need not be valid text for a JSON string: `hi`
// becomes `aGk=`.
event::Stdout stdout_event(std::string_view bytes) { return event::Stdout{base64_encode(bytes)}; }
event::Stderr stderr_event(std::string_view bytes) { return event::Stderr{base64_encode(bytes)}; }

otl::Result<std::string> encode_bridge_event(const Envelope& envelope) {
  std::string out;
  out.reserve(128);
  out += '{';
  try {
    put(out, "id", envelope.id);
    put(out, "event", event_name(envelope.event));
    std::visit(MemberWriter{out}, envelope.event);
  } catch (const std::exception& e) {
    // The partly built text is dropped here, so callers get a whole object or an error.
    return err(e.what());
  }
  out += '}';
  return out;
}

void write_bridge_event(EventQueue& queue, Envelope envelope) {
  auto line = encode_bridge_event(envelope);
  // An event that cannot be encoded is dropped without a report, so the caller does not learn of
  // it.
  if (!line) return;
  queue.push_line(std::move(line).value());
}

void read_value(const Node& node, Request& out) {
  require_object(node, "Request");
  json::RecordReader r(node, "Request", 4);
  r.optional("id", out.id);
  r.required("method", out.method);
  r.optional("params", out.params);
  r.optional("token", out.token);
}

void read_value(const Node& node, Envelope& out) {
  require_object(node, "Envelope");
  json::RecordReader r(node, "Envelope", 2);
  r.optional("id", out.id);
  std::string kind;
  r.required("event", kind);  // refuses a missing or repeated `event`
  // The node is fetched again so that an unknown name is reported at its own place, and `r` is
  // passed on because the kind's members lie beside `event`.
  out.event = read_event(r, read_event_kind(*node.member("event")));
}

otl::Result<Request> parse_bridge_request(std::string_view line) { return json::read_document<Request>(line); }

otl::Result<Envelope> decode_bridge_envelope(std::string_view line) { return json::read_document<Envelope>(line); }

}  // namespace otl::agent
