#pragma once
// The one strict JSON record reader. It keeps every member of an object in document order
// (so a key given twice is seen), tells integers from numbers with a fraction or exponent,
// bounds nesting, refuses trailing text, and names line and column in its messages.
// Records are read in object form (exact keys, unknown keys skipped) or array form (field
// values in declared order).
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "otl/core/result.hpp"

namespace otl::json {

using Json = nlohmann::json;                 // generic values: members in key order
using OrderedJson = nlohmann::ordered_json;  // records: members in declared order

struct Pos {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
};

struct Member;

struct Node {
  enum class Kind : std::uint8_t { null, boolean, negative, unsigned_integer, floating, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  bool big = false;  // an integer literal beyond 64 bits
  std::int64_t negative = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string string;
  std::vector<Node> items;
  std::vector<Member> members;  // every member in document order, repeats included
  Pos begin;
  Pos end;

  bool is_integer() const { return kind == Kind::negative || kind == Kind::unsigned_integer; }
  const Node* member(std::string_view key) const;  // last occurrence, as generic readers expect
};

struct Member {
  std::string first;  // the key
  Node second;        // the value
};

inline constexpr unsigned kMaxDepth = 128;

// Parses a whole document: leading and trailing JSON white space only.
Result<Node> parse(std::string_view text, unsigned max_depth = kMaxDepth);

// Raised inside record readers; read_document turns it into the failure text.
class ReadError : public std::exception {
 public:
  // What the message already names: a record's field (missing, duplicate, unknown) or only
  // the value, so a caller that adds the field's name knows whether it is there.
  enum class Names { value, field };
  ReadError(std::string message, Pos pos, Names names = Names::value)
      : message_(std::move(message)), pos_(pos), names_(names) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  Pos pos() const { return pos_; }
  bool names_field() const { return names_ == Names::field; }
  std::string with_position() const;

 private:
  std::string message_;
  Pos pos_;
  Names names_;
};

[[noreturn]] void fail_at(const Node& node, std::string message);
// "invalid type: <found>, expected <expected>"
[[noreturn]] void fail_type(const Node& node, std::string_view expected);
std::string_view kind_name(const Node& node);

void read_value(const Node& node, std::string& out);
void read_value(const Node& node, bool& out);
void read_value(const Node& node, std::uint16_t& out);
void read_value(const Node& node, std::uint32_t& out);
void read_value(const Node& node, std::uint64_t& out);
void read_value(const Node& node, std::int64_t& out);
// Read as an i64 (a value of another type is refused as "expected i64"), then held to the i32
// range.
void read_value(const Node& node, std::int32_t& out);
void read_value(const Node& node, double& out);
void read_value(const Node& node, Json& out);
void read_value(const Node& node, OrderedJson& out);

template <class T>
void read_value(const Node& node, std::optional<T>& out) {
  if (node.kind == Node::Kind::null) {
    out.reset();
    return;
  }
  T value{};
  read_value(node, value);
  out = std::move(value);
}

template <class T>
void read_value(const Node& node, std::vector<T>& out) {
  if (node.kind != Node::Kind::array) fail_type(node, "a sequence");
  out.clear();
  out.reserve(node.items.size());
  for (const auto& item : node.items) {
    T value{};
    read_value(item, value);
    out.push_back(std::move(value));
  }
}

// What a record in object form does with members it does not declare.
enum class UnknownKeys : std::uint8_t { skip, refuse };

// Reads one record. Declare its fields in order with required()/optional(), then call done().
// With UnknownKeys::refuse, done() refuses the first member (in document order) that no
// required()/optional() asked for: "unknown field `k`, expected one of `a`, `b`".
class RecordReader {
 public:
  RecordReader(const Node& node, std::string_view struct_name, std::size_t field_count,
               UnknownKeys unknown = UnknownKeys::skip);

  template <class T>
  void required(std::string_view key, T& out) {
    if (const Node* n = next(key, true)) read_value(*n, out);
  }
  // Leaves `out` at its default when the member (or trailing array element) is absent.
  template <class T>
  void optional(std::string_view key, T& out) {
    if (const Node* n = next(key, false)) read_value(*n, out);
  }
  // Array form: refuses surplus elements; object form: unknown members when refused.
  void done();
  bool array_form() const { return node_.kind == Node::Kind::array; }
  const Node& node() const { return node_; }

 private:
  const Node* next(std::string_view key, bool required);
  [[noreturn]] void fail_length();

  const Node& node_;
  std::string_view name_;
  std::size_t count_;
  std::size_t index_ = 0;
  UnknownKeys unknown_;
  std::vector<std::string_view> declared_;  // kept only when unknown keys are refused
};

// Parses and reads a whole document into T (via read_value found by lookup for T).
template <class T>
Result<T> read_document(std::string_view text, unsigned max_depth = kMaxDepth) {
  auto parsed = parse(text, max_depth);
  if (!parsed) return parsed.take_err();
  T value{};
  try {
    read_value(*parsed, value);
  } catch (const ReadError& e) {
    return err(e.with_position());
  }
  return value;
}

// Reads one already-parsed node into T.
template <class T>
Result<T> read_node(const Node& node) {
  T value{};
  try {
    read_value(node, value);
  } catch (const ReadError& e) {
    return err(e.with_position());
  }
  return value;
}

Json to_json(const Node& node);

// Two-space pretty layout, no final line break; "[]" and "{}" for empty containers.
// Fails only on text that is not UTF-8.
template <class J>
Result<std::string> pretty(const J& value) {
  try {
    return value.dump(2);
  } catch (const std::exception& e) {
    return err(e.what());
  }
}
template <class J>
Result<std::string> compact(const J& value) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return err(e.what());
  }
}

}  // namespace otl::json
