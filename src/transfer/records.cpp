/*
 * Converts the transfer records to and from JSON and makes ids and error records. Enum values
 * become words through the Words tables, which serve both directions where a value is also read
 * back. Writers build ordered objects; readers check the kind of the node and report failures at
 * it. send_transfer_event joins the parts: it turns an event into an object, the object into
 * compact text, and passes the text to a channel.
 */
#include "otl/transfer/records.hpp"

#include <array>
#include <atomic>
#include <type_traits>

#include "otl/core/clock.hpp"
#include "otl/core/error.hpp"

namespace otl::transfer {

namespace {

// The enumerator's number is the index into words, so a table must list its words in the order of
// the enum and have one for each value; of() does no range check.
template <class E, std::size_t N>
struct Words {
  std::array<std::string_view, N> words;
  std::string_view of(E v) const { return words[static_cast<std::size_t>(v)]; }
};

// Source kinds and entry statuses are also read back by these words, so changing one makes JSON
// written earlier unreadable.
constexpr Words<SourceKind, 4> kSourceKinds{{"remote", "localNative", "localVirtual", "localStaged"}};
constexpr Words<EntryStatus, 5> kEntryStatuses{{"fetching", "ready", "sending", "error", "missing"}};
constexpr Words<JobKind, 2> kJobKinds{{"fetch", "send"}};
constexpr Words<JobState, 6> kJobStates{{"queued", "running", "done", "failed", "cancelled", "interrupted"}};

// A delivery's status has one word only; reading it refuses anything else.
enum class DeliveryStatus { delivered };
constexpr Words<DeliveryStatus, 1> kDeliveryStatuses{{"delivered"}};

template <class E, std::size_t N>
void read_word(const json::Node& node, const Words<E, N>& table, E& out) {
  if (node.kind != json::Node::Kind::string) json::fail_type(node, "a string");
  // The list of choices grows while the words are compared and is used only when none matches; out
  // is set only on a match.
  std::string expected;
  for (std::size_t i = 0; i < N; ++i) {
    if (node.string == table.words[i]) {
      out = static_cast<E>(i);
      return;
    }
    expected += (i ? ", `" : "`") + std::string(table.words[i]) + "`";
  }
  json::fail_at(node, "unknown variant `" + node.string + "`, expected one of " + expected);
}

void require_object(const json::Node& node, std::string_view name) {
  if (node.kind != json::Node::Kind::object) json::fail_type(node, "struct " + std::string(name));
}

void read_value(const json::Node& node, DeliveryStatus& out) { read_word(node, kDeliveryStatuses, out); }

// An event object: "type" first, then its first field.
OrderedJson typed(std::string_view type, std::string_view key, OrderedJson value) {
  OrderedJson o = OrderedJson::object();
  o["type"] = type;
  o[std::string(key)] = std::move(value);
  return o;
}

}  // namespace

std::string_view to_string(SourceKind v) { return kSourceKinds.of(v); }
std::string_view to_string(EntryStatus v) { return kEntryStatuses.of(v); }
std::string_view to_string(JobKind v) { return kJobKinds.of(v); }
std::string_view to_string(JobState v) { return kJobStates.of(v); }

OrderedJson to_ordered_json(const Delivery& v) {
  OrderedJson o = OrderedJson::object();
  o["connectionId"] = v.connection_id;
  o["targetDir"] = v.target_dir;
  o["targetPath"] = v.target_path;
  o["name"] = v.name;
  o["completedAt"] = v.completed_at;
  // Written as a constant, since reading accepts no other word and stores nothing for it.
  o["status"] = "delivered";
  return o;
}

OrderedJson to_ordered_json(const TransferSnapshot& v) {
  OrderedJson o = OrderedJson::object();
  o["version"] = 1;
  o["settings"] = to_ordered_json(v.settings);
  o["activeDir"] = v.active_dir;
  o["fallback"] = v.fallback;
  o["degraded"] = v.degraded;
  o["initError"] = json::ordered_value(v.init_error);
  o["entries"] = json::ordered_value(v.entries);
  o["jobs"] = json::ordered_value(v.jobs);
  return o;
}

OrderedJson to_ordered_json(const TransferEvent& v) {
  // One overload for each kind of event: std::visit does not compile when the variant gains an
  // alternative that none of them takes.
  struct Writer {
    OrderedJson operator()(const event::EntryUpdated& e) const { return typed("entryUpdated", "entry", to_ordered_json(e.entry)); }
    OrderedJson operator()(const event::EntryRemoved& e) const { return typed("entryRemoved", "entryId", e.entry_id); }
    OrderedJson operator()(const event::JobProgress& e) const { return typed("jobProgress", "job", to_ordered_json(e.job)); }
    OrderedJson operator()(const event::JobStateChanged& e) const { return typed("jobState", "job", to_ordered_json(e.job)); }
    OrderedJson operator()(const event::SettingsChanged& e) const {
      return typed("settingsChanged", "settings", to_ordered_json(e.settings));
    }
    OrderedJson operator()(const event::Cleared& e) const { return typed("cleared", "entries", e.entries); }
    OrderedJson operator()(const event::BatchDone& e) const {
      // typed() takes one field, so the counts are added after it.
      auto o = typed("batchDone", "batchId", e.batch_id);
      o["succeeded"] = e.succeeded;
      o["failed"] = e.failed;
      o["cancelled"] = e.cancelled;
      o["skipped"] = e.skipped;
      return o;
    }
  };
  return std::visit(Writer{}, v);
}

void read_value(const json::Node& node, SourceKind& out) { read_word(node, kSourceKinds, out); }
void read_value(const json::Node& node, EntryStatus& out) { read_word(node, kEntryStatuses, out); }

void read_value(const json::Node& node, Delivery& out) {
  require_object(node, "Delivery");
  // The 6 equals the number of required fields below and has to change with them.
  json::RecordReader r(node, "Delivery", 6);
  r.required("connectionId", out.connection_id);
  r.required("targetDir", out.target_dir);
  r.required("targetPath", out.target_path);
  r.required("name", out.name);
  r.required("completedAt", out.completed_at);
  // The local is dropped afterwards; reading it serves to refuse a delivery whose status is
  // another word.
  DeliveryStatus status{};
  r.required("status", status);
}

TransferError make_transfer_error(std::string_view code, std::string message) {
  return TransferError{std::string(code), std::move(message)};
}

std::string prefix_transfer_error_code(std::string_view code, std::string message) { return coded(code, message); }

std::string new_transfer_id(std::string_view prefix) {
  // One counter serves every prefix, so two ids made in the same millisecond still differ; after a
  // restart it begins at 1 again and the time tells ids apart. Relaxed order is enough, as nothing
  // else is published through it. The fifth call, with "job" at 1700000000000, gives
  // "job-1700000000000-5".
  static std::atomic<std::uint64_t> counter{1};
  std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return std::string(prefix) + "-" + std::to_string(now_millis()) + "-" + std::to_string(n);
}

bool send_transfer_event(const TransferEvent& event, Channel& channel) {
  auto text = json::compact(to_ordered_json(event));
  // A false answer covers both an event that cannot be written as text and a false from the
  // channel.
  if (!text) return false;
  return channel.send_json(std::move(*text));
}

}  // namespace otl::transfer
