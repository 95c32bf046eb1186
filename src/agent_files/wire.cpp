#include "otl/agent_files/wire.hpp"

#include <array>
#include <stdexcept>

#include "otl/core/text.hpp"

namespace otl::agent {

namespace {

using json::Json;
using json::Node;

constexpr std::array<std::string_view, 9> kEventNames = {"hello", "stdout", "stderr", "result", "task",
                                                         "exit",  "error",  "notice", "closed"};

// Appends `,"key":<value>` (or the first member without the comma).
// Strict writing refuses text that is not UTF-8; the lossy pass writes U+FFFD for each bad byte.
template <class J>
void put(std::string& out, std::string_view key, const J& value, bool lossy) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += key;
  out += "\":";
  out += lossy ? value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : value.dump();
}

// The kind's members from its field list; a task record through its own writer, so a record
// that cannot be written says so.
struct MemberWriter {
  std::string& out;
  bool lossy;
  template <class E>
  void operator()(const E& e) const {
    const auto members = to_ordered_json(e);
    for (const auto& member : members.items()) put(out, member.key(), member.value(), lossy);
  }
  void operator()(const event::Task& e) const {
    out += ",\"task\":";
    if (lossy) {
      out += task_record_json(e.task).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
    }
    auto written = serialize_task_record(e.task, out);
    if (!written) throw std::runtime_error(std::move(written).error());
  }
};

otl::Result<std::string> encode_event(const Envelope& envelope, bool lossy) {
  std::string out;
  out.reserve(128);
  out += '{';
  try {
    put(out, "id", Json(envelope.id), lossy);
    put(out, "event", Json(event_name(envelope.event)), lossy);
    std::visit(MemberWriter{out, lossy}, envelope.event);
  } catch (const std::exception& e) {
    return err(e.what());
  }
  out += '}';
  return out;
}

void require_object(const Node& node, std::string_view name) {
  if (node.kind != Node::Kind::object) json::fail_type(node, "struct " + std::string(name));
}

std::size_t read_event_kind(const Node& node) {
  if (node.kind != Node::Kind::string) json::fail_type(node, "a string");
  std::string expected;
  for (std::size_t i = 0; i < kEventNames.size(); ++i) {
    if (node.string == kEventNames[i]) return i;
    expected += (i ? ", `" : "`") + std::string(kEventNames[i]) + "`";
  }
  json::fail_at(node, "unknown variant `" + node.string + "`, expected one of " + expected);
}

// The kind's members from the same record reader that read `id` and `event`.
template <std::size_t I = 0>
BridgeEvent read_event(json::RecordReader& r, std::size_t kind) {
  if constexpr (I + 1 < std::variant_size_v<BridgeEvent>) {
    if (kind != I) return read_event<I + 1>(r, kind);
  }
  std::variant_alternative_t<I, BridgeEvent> e;
  json::read_fields(r, e);
  return e;
}

}  // namespace

std::string_view event_name(const BridgeEvent& event) { return kEventNames[event.index()]; }

event::Stdout stdout_event(std::string_view bytes) { return event::Stdout{base64_encode(bytes)}; }
event::Stderr stderr_event(std::string_view bytes) { return event::Stderr{base64_encode(bytes)}; }

otl::Result<std::string> encode_bridge_event(const Envelope& envelope) { return encode_event(envelope, false); }

void write_bridge_event(EventQueue& queue, Envelope envelope) {
  auto line = encode_bridge_event(envelope);
  // A text that is not UTF-8 must not cost the client its answer (an exit or an error it
  // waits for): such an envelope goes out with the bad bytes replaced.
  if (!line) line = encode_event(envelope, true);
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
  out.event = read_event(r, read_event_kind(*node.member("event")));
}

otl::Result<Request> parse_bridge_request(std::string_view line) { return json::read_document<Request>(line); }

otl::Result<Envelope> decode_bridge_envelope(std::string_view line) { return json::read_document<Envelope>(line); }

}  // namespace otl::agent
