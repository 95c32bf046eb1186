/*
 * Reads JSON text into a tree of nodes that record where each value begins and ends, then reads
 * C++ values out of that tree, so a value of the wrong type is reported at its place in the text.
 * A recursive descent parser makes one pass and throws ReadError at the first fault; `parse` turns
 * that into an error result, while the `read_value` overloads and RecordReader let it travel to
 * their caller. RecordReader takes a struct from an object or an array: `next` is called once per
 * field in declaration order, then `done`.
 */
#include "otl/core/json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "otl/core/text.hpp"

namespace otl::json {
namespace {

// One instance parses one text. The methods share a cursor (`i_`, `line_`, `col_`) that only moves
// forward, and each leaves it just past what it read. `s_` is a view, so the text must outlive the
// parser.
class Parser {
 public:
  Parser(std::string_view text, unsigned max_depth) : s_(text), max_depth_(max_depth) {}

  Node document() {
    skip_ws();
    Node root = value(0);
    skip_ws();
    if (i_ < s_.size()) error("trailing characters");
    return root;
  }

 private:
  [[noreturn]] void error(std::string message) { throw ReadError(std::move(message), pos()); }

  Pos pos() const { return Pos{line_, col_}; }

  // Answers NUL at the end of the text, so a test for an expected character simply fails there;
  // callers ask `at_end` where the end needs its own message.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool at_end() const { return i_ >= s_.size(); }

  // Needs a byte under the cursor, as it does not check for the end. Columns count bytes, not
  // characters, and `col_` is the number already consumed on this line.
  void advance() {
    if (s_[i_] == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
    ++i_;
  }

  void skip_ws() {
    while (!at_end()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') advance();
      else break;
    }
  }

  // Checks only the word itself: in `truex` the word passes and the `x` is refused by whoever
  // reads on.
  void expect_word(std::string_view word) {
    for (char c : word) {
      if (at_end()) error("EOF while parsing a value");
      if (s_[i_] != c) error("expected value");
      advance();
    }
  }

  // `depth` counts the containers around this value. The `null` case sets nothing and the `false`
  // case sets only the kind, so both rely on the defaults of a fresh Node.
  Node value(unsigned depth) {
    if (at_end()) error("EOF while parsing a value");
    Node n;
    advance_to_begin(n);
    char c = peek();
    switch (c) {
      case '{': object(n, depth + 1); break;
      case '[': array(n, depth + 1); break;
      case '"': n.kind = Node::Kind::string; n.string = string(); break;
      case 't': expect_word("true"); n.kind = Node::Kind::boolean; n.boolean = true; break;
      case 'f': expect_word("false"); n.kind = Node::Kind::boolean; break;
      case 'n': expect_word("null"); break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) number(n);
        else error("expected value");
    }
    // Begin and end are both inclusive, 1-based columns: for `true` after two spaces, `begin` is
    // column 3 (2 consumed, plus 1) and `end` is column 6.
    n.end = Pos{line_, col_};
    return n;
  }

  void advance_to_begin(Node& n) { n.begin = Pos{line_, col_ + 1}; }

  void object(Node& n, unsigned depth) {
    // The outermost container has depth 1, so a `max_depth_` of 1 takes `[1]` and refuses `[[1]]`.
    // The check bounds the recursion, and with it the stack that a deeply nested text can use.
    if (depth > max_depth_) error("recursion limit exceeded");
    n.kind = Node::Kind::object;
    advance();  // {
    skip_ws();
    if (peek() == '}') {
      advance();
      return;
    }
    for (;;) {
      skip_ws();
      if (at_end()) error("EOF while parsing an object");
      if (peek() != '"') error("key must be a string");
      std::string key = string();
      skip_ws();
      if (peek() != ':') {
        if (at_end()) error("EOF while parsing an object");
        error("expected `:`");
      }
      advance();
      skip_ws();
      Node v = value(depth);
      // Members stay in text order and repeated keys are all kept; whether a repeat matters is
      // left to the readers, since `member` takes the last and RecordReader refuses it.
      n.members.push_back(Member{std::move(key), std::move(v)});
      skip_ws();
      if (at_end()) error("EOF while parsing an object");
      char c = peek();
      advance();
      if (c == '}') return;
      if (c != ',') error("expected `,` or `}`");
      skip_ws();
      // Tested here because the loop would otherwise report the brace as a bad key. If the text
      // ends after the comma, `peek` answers NUL and the next round reports the end.
      if (peek() == '}') error("trailing comma");
    }
  }

  void array(Node& n, unsigned depth) {
    if (depth > max_depth_) error("recursion limit exceeded");
    n.kind = Node::Kind::array;
    advance();  // [
    skip_ws();
    if (peek() == ']') {
      advance();
      return;
    }
    for (;;) {
      skip_ws();
      n.items.push_back(value(depth));
      skip_ws();
      if (at_end()) error("EOF while parsing a list");
      char c = peek();
      advance();
      if (c == ']') return;
      if (c != ',') error("expected `,` or `]`");
      skip_ws();
      if (peek() == ']') error("trailing comma");
    }
  }

  // Reads exactly four digits, most significant first: `00e9` gives 0, 0, 14, then 14 * 16 + 9 =
  // 233.
  unsigned hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) error("EOF while parsing a string");
      char c = s_[i_];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else error("invalid escape");
      v = v * 16 + static_cast<unsigned>(d);
      advance();
    }
    return v;
  }

  std::string string() {
    advance();  // opening quote
    std::string out;
    // Start of the bytes not yet copied to `out`. They are appended as one piece when a quote or a
    // backslash ends the run.
    std::size_t run = i_;
    for (;;) {
      // Plain characters in bulk (a Base64 payload is megabytes of them); none starts a line.
      std::size_t j = i_;
      // Eight bytes at a time until a word may hold a quote, a backslash or a control byte;
      // a word flagged wrongly (the borrow past a real hit) only sends it to the byte loop.
      constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
      while (j + 8 <= s_.size()) {
        std::uint64_t w;
        std::memcpy(&w, s_.data() + j, 8);
        // The XOR turns a matching byte into zero, and subtracting one from zero sets its high
        // bit: 0x22 becomes 0x00, then 0xFF. The `~` terms clear the high bit for bytes of 0x80
        // and up, so UTF-8 text stays on the fast path.
        const std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
        if ((((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w)) & highs) break;
        j += 8;
      }
      while (j < s_.size()) {
        const auto p = static_cast<unsigned char>(s_[j]);
        if (p == '"' || p == '\\' || p < 0x20) break;
        ++j;
      }
      // The bulk scan bypasses `advance`, so the column is moved here by hand. That is enough
      // because a newline is a control byte and stops the scan.
      col_ += static_cast<std::uint32_t>(j - i_);
      i_ = j;
      if (at_end()) error("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out.append(s_.substr(run, i_ - run));
        advance();
        break;
      }
      if (c < 0x20) error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        out.append(s_.substr(run, i_ - run));
        advance();
        if (at_end()) error("EOF while parsing a string");
        char e = s_[i_];
        advance();
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            unsigned cp = hex4();
            if (cp >= 0xDC00 && cp <= 0xDFFF) error("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (peek() != '\\') error("unexpected end of hex escape");
              advance();
              if (peek() != 'u') error("unexpected end of hex escape");
              advance();
              unsigned lo = hex4();
              if (lo < 0xDC00 || lo > 0xDFFF) error("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default: error("invalid escape");
        }
        // The next run starts after the whole escape; otherwise its source characters would be
        // copied along with the decoded one.
        run = i_;
        continue;
      }
      advance();
    }
    // Raw bytes above 0x7F were copied unchecked, so the finished string is checked once as a
    // whole.
    if (!is_valid_utf8(out)) error("invalid unicode code point");
    return out;
  }

  // Walks the JSON number grammar first and converts afterwards, because strtod and its relatives
  // accept more than JSON does (hex, `inf`, leading spaces). A fraction or an exponent makes the
  // number floating even when its value is whole, as in `1e2`.
  void number(Node& n) {
    std::size_t start = i_;
    bool neg = false;
    if (peek() == '-') {
      neg = true;
      advance();
    }
    if (at_end() || !(peek() >= '0' && peek() <= '9')) error("invalid number");
    if (peek() == '0') {
      advance();
      // A leading zero must stand alone: `0` and `0.5` pass, `01` is refused.
      if (!at_end() && peek() >= '0' && peek() <= '9') error("invalid number");
    } else {
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    bool is_float = false;
    if (peek() == '.') {
      is_float = true;
      advance();
      if (at_end() || !(peek() >= '0' && peek() <= '9')) error("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      advance();
      if (peek() == '+' || peek() == '-') advance();
      if (at_end() || !(peek() >= '0' && peek() <= '9')) error("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    // The conversion functions need a terminating NUL, which a view into the text does not have.
    std::string text(s_.substr(start, i_ - start));
    if (is_float) {
      n.kind = Node::Kind::floating;
      n.floating = std::strtod(text.c_str(), nullptr);
      // Overflow such as `1e400` converts to infinity and is refused here.
      if (!std::isfinite(n.floating)) error("number out of range");
      return;
    }
    // The strto functions set errno on overflow but never clear it, so an earlier ERANGE would be
    // taken for this number's.
    errno = 0;
    if (neg) {
      long long v = std::strtoll(text.c_str(), nullptr, 10);
      n.kind = Node::Kind::negative;
      if (errno == ERANGE) {
        // An integer beyond 64 bits is kept as a double and flagged: 18446744073709551616 is one
        // past the unsigned maximum. The integer field then holds only the clamped limit, so
        // readers must look at `big` first.
        n.big = true;
        n.floating = std::strtod(text.c_str(), nullptr);
      }
      n.negative = v;
      if (v == 0) {  // "-0" is the integer zero
        n.kind = Node::Kind::unsigned_integer;
        n.unsigned_integer = 0;
      }
    } else {
      unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
      n.kind = Node::Kind::unsigned_integer;
      if (errno == ERANGE) {
        n.big = true;
        n.floating = std::strtod(text.c_str(), nullptr);
      }
      n.unsigned_integer = v;
    }
  }

  std::string_view s_;
  unsigned max_depth_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t col_ = 0;
};

// A floating number is refused as a wrong type even when whole, so `80.0` does not pass for 80.
// The `big` test comes first because a clamped value would pass as a valid u64.
template <class U>
void read_unsigned(const Node& node, U& out, std::string_view expected) {
  if (node.kind == Node::Kind::unsigned_integer) {
    if (node.big || node.unsigned_integer > std::numeric_limits<U>::max()) {
      fail_at(node, "invalid value: integer out of range, expected " + std::string(expected));
    }
    out = static_cast<U>(node.unsigned_integer);
    return;
  }
  if (node.kind == Node::Kind::negative) {
    fail_at(node, "invalid value: negative integer, expected " + std::string(expected));
  }
  fail_type(node, expected);
}

}  // namespace

// Scans to the end rather than stopping at the first match, so a repeated key answers its last
// value, as `to_json` does. The pointer refers into this node and is null when the key is absent.
const Node* Node::member(std::string_view key) const {
  const Node* found = nullptr;
  for (const auto& [k, v] : members) {
    if (k == key) found = &v;
  }
  return found;
}

// Only ReadError becomes an error result; other exceptions, such as a failed allocation, pass
// through.
Result<Node> parse(std::string_view text, unsigned max_depth) {
  try {
    return Parser(text, max_depth).document();
  } catch (const ReadError& e) {
    return err(e.with_position());
  }
}

std::string ReadError::with_position() const {
  return message_ + " at line " + std::to_string(pos_.line) + " column " + std::to_string(pos_.column);
}

void fail_at(const Node& node, std::string message) { throw ReadError(std::move(message), node.begin); }

std::string_view kind_name(const Node& node) {
  switch (node.kind) {
    case Node::Kind::null: return "null";
    case Node::Kind::boolean: return "boolean";
    case Node::Kind::negative:
    case Node::Kind::unsigned_integer: return "integer";
    case Node::Kind::floating: return "floating point";
    case Node::Kind::string: return "string";
    case Node::Kind::array: return "sequence";
    case Node::Kind::object: return "map";
  }
  return "value";
}

void fail_type(const Node& node, std::string_view expected) {
  fail_at(node, "invalid type: " + std::string(kind_name(node)) + ", expected " + std::string(expected));
}

void read_value(const Node& node, std::string& out) {
  if (node.kind != Node::Kind::string) fail_type(node, "a string");
  out = node.string;
}

void read_value(const Node& node, bool& out) {
  if (node.kind != Node::Kind::boolean) fail_type(node, "a boolean");
  out = node.boolean;
}

void read_value(const Node& node, std::uint16_t& out) { read_unsigned(node, out, "u16"); }
void read_value(const Node& node, std::uint32_t& out) { read_unsigned(node, out, "u32"); }
void read_value(const Node& node, std::uint64_t& out) { read_unsigned(node, out, "u64"); }

// Non-negative numbers are stored unsigned, so both kinds are accepted here and the unsigned one
// is checked against the signed maximum: 9223372036854775808 is out of range.
void read_value(const Node& node, std::int64_t& out) {
  if (node.kind == Node::Kind::negative && !node.big) {
    out = node.negative;
    return;
  }
  if (node.kind == Node::Kind::unsigned_integer && !node.big &&
      node.unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(node.unsigned_integer);
    return;
  }
  if (node.is_integer()) fail_at(node, "invalid value: integer out of range, expected i64");
  fail_type(node, "i64");
}

// The 64-bit read has already refused other kinds and wider integers, so only the narrower range
// is left to check before the cast.
void read_value(const Node& node, std::int32_t& out) {
  std::int64_t wide = 0;
  read_value(node, wide);
  if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max()) {
    fail_at(node, "invalid value: integer out of range, expected i32");
  }
  out = static_cast<std::int32_t>(wide);
}

// Takes integers as well as floating numbers; above 2^53 an integer may be rounded to the nearest
// double.
void read_value(const Node& node, double& out) {
  switch (node.kind) {
    case Node::Kind::floating: out = node.floating; return;
    case Node::Kind::unsigned_integer:
      out = node.big ? node.floating : static_cast<double>(node.unsigned_integer);
      return;
    case Node::Kind::negative: out = node.big ? node.floating : static_cast<double>(node.negative); return;
    default: fail_type(node, "f64");
  }
}

Json to_json(const Node& node) {
  switch (node.kind) {
    case Node::Kind::null: return nullptr;
    case Node::Kind::boolean: return node.boolean;
    case Node::Kind::negative: return node.big ? Json(node.floating) : Json(node.negative);
    case Node::Kind::unsigned_integer: return node.big ? Json(node.floating) : Json(node.unsigned_integer);
    case Node::Kind::floating: return node.floating;
    case Node::Kind::string: return node.string;
    case Node::Kind::array: {
      Json a = Json::array();
      for (const auto& item : node.items) a.push_back(to_json(item));
      return a;
    }
    case Node::Kind::object: {
      Json o = Json::object();
      for (const auto& [k, v] : node.members) o[k] = to_json(v);  // a repeated key keeps its last value
      return o;
    }
  }
  return nullptr;
}

void read_value(const Node& node, Json& out) { out = to_json(node); }
void read_value(const Node& node, OrderedJson& out) { out = OrderedJson::parse(to_json(node).dump()); }

// Either form of a struct is accepted: an object with named fields, or an array with the fields by
// position. Anything else fails before a field is read.
RecordReader::RecordReader(const Node& node, std::string_view struct_name, std::size_t field_count,
                           UnknownKeys unknown)
    : node_(node), name_(struct_name), count_(field_count), unknown_(unknown) {
  if (node.kind != Node::Kind::object && node.kind != Node::Kind::array) {
    fail_type(node, "struct " + std::string(struct_name));
  }
}

void RecordReader::fail_length() {
  throw ReadError("invalid length " + std::to_string(node_.items.size()) + ", expected struct " +
                      std::string(name_) + " with " + std::to_string(count_) + (count_ == 1 ? " element" : " elements"),
                  node_.end);
}

// In array form the key is ignored and each call takes the next position, so fields must be asked
// for in declaration order, optional ones included. Null means an optional field is absent.
const Node* RecordReader::next(std::string_view key, bool required) {
  if (array_form()) {
    std::size_t at = index_++;
    if (at < node_.items.size()) return &node_.items[at];
    if (required) fail_length();
    return nullptr;
  }
  if (unknown_ == UnknownKeys::refuse) declared_.push_back(key);
  const Node* found = nullptr;
  // The scan goes on after a match so that a repeated key is found and reported at its second
  // value. A key that is never asked for is not checked for repeats.
  for (const auto& [k, v] : node_.members) {
    if (k != key) continue;
    if (found) throw ReadError("duplicate field `" + std::string(key) + "`", v.begin, ReadError::Names::field);
    found = &v;
  }
  if (!found && required) throw ReadError("missing field `" + std::string(key) + "`", node_.end, ReadError::Names::field);
  return found;
}

// Call after the last `next`: the declared names are collected there, so a field not yet asked for
// would count as unknown. Too few array items were already refused by `next` if a required field
// was missing, so only extra ones are looked for.
void RecordReader::done() {
  if (array_form()) {
    if (node_.items.size() > count_) fail_length();
    return;
  }
  if (unknown_ != UnknownKeys::refuse) return;
  for (const auto& [k, v] : node_.members) {
    if (std::find(declared_.begin(), declared_.end(), k) != declared_.end()) continue;
    std::string expected;
    for (std::size_t i = 0; i < declared_.size(); ++i) {
      expected += (i ? ", `" : "`") + std::string(declared_[i]) + "`";
    }
    throw ReadError("unknown field `" + k + "`, expected " + (declared_.empty() ? "nothing" : "one of " + expected),
                    v.begin, ReadError::Names::field);
  }
}

}  // namespace otl::json
