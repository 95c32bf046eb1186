/*
 * Exercises the JSON code from three sides: typed reading of a record, the bare parser and the
 * pretty printer. The record tests go through read_error, which turns a read into "ok" or its
 * error text, so one table can hold accepted and refused inputs alike. The parser tests call
 * json::parse directly and look at values after to_json has turned the parsed Node into a generic
 * value.
 */
#include <gtest/gtest.h>

#include "otl/core/json.hpp"

using namespace otl;
using json::Node;

namespace {
struct Pair {
  std::string name;
  std::uint16_t port = 0;
  bool flag = true;
};
// The fields are read in the order of the array form, so ["a",22,false] fills name, port and flag.
// The 3 is the element count that length errors quote, and it has to follow the number of fields.
void read_value(const Node& n, Pair& out) {
  json::RecordReader r(n, "Pair", 3);
  r.required("name", out.name);
  r.required("port", out.port);
  r.optional("flag", out.flag);
  r.done();
}

std::string read_error(std::string_view text) {
  auto r = json::read_document<Pair>(text);
  return r.ok() ? std::string("ok") : r.error();
}
}  // namespace

TEST(JsonReader, RecordCases) {
  struct Case {
    const char* text;
    const char* expect;  // "ok" or the start of the message
  } cases[] = {
      {R"({"name":"a","port":22})", "ok"},
      {R"(["a",22])", "ok"},
      {R"(["a",22,false])", "ok"},
      {R"({"name":"a","port":22,"extra":{"deep":[1,2]}})", "ok"},
      {" \n\t{\"name\":\"a\",\"port\":22} \r\n", "ok"},
      {R"({"name":"a","name":"b","port":22})", "duplicate field `name`"},
      {R"({"port":22})", "missing field `name`"},
      {R"(["a"])", "invalid length 1, expected struct Pair with 3 elements"},
      {R"(["a",22,true,1])", "invalid length 4, expected struct Pair with 3 elements"},
      {R"({"name":null,"port":22})", "invalid type: null, expected a string"},
      {R"({"name":"a","port":"22"})", "invalid type: string, expected u16"},
      {R"({"name":"a","port":70000})", "invalid value: integer out of range, expected u16"},
      {R"({"name":"a","port":-1})", "invalid value: negative integer, expected u16"},
      {R"({"name":"a","port":22.0})", "invalid type: floating point, expected u16"},
      {R"({"name":"a","port":2e1})", "invalid type: floating point, expected u16"},
      {R"({"name":"a","port":22} x)", "trailing characters"},
      {R"("text")", "invalid type: string, expected struct Pair"},
      {R"({"name":"a","port":22,"flag":1})", "invalid type: integer, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto got = read_error(c.text);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The line and column at the end of a message are left to MessagesCarryLineAndColumn.
    EXPECT_EQ(got.rfind(c.expect, 0), 0u) << c.text << " -> " << got;
  }
}

TEST(JsonReader, MessagesCarryLineAndColumn) {
  auto e = read_error("{\n  \"name\": \"a\",\n  \"port\": true\n}");
  // Two blanks, six characters of "port" with its quotes, a colon and a blank take columns 1 to
  // 10, so 11 is the t of true: counting starts at 1 and the position is where the value begins.
  EXPECT_EQ(e, "invalid type: boolean, expected u16 at line 3 column 11");
}

TEST(JsonReader, ValuesNeverQuotedInMessages) {
  auto e = read_error(R"({"name":"a","port":"hunter2"})");
  EXPECT_EQ(e.find("hunter2"), std::string::npos);
}

TEST(JsonParser, DepthLimitAndSyntax) {
  std::string deep(128, '[');
  deep += std::string(128, ']');
  EXPECT_TRUE(json::parse(deep).ok());
  std::string deeper(129, '[');
  deeper += std::string(129, ']');
  auto r = json::parse(deeper);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos);
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1,}", "01", "1.", "\"\\x\"", "\"\x01\"", "nul", "\"\\ud800\""}) {
    EXPECT_FALSE(json::parse(bad).ok()) << bad;
  }
}

// Long strings are scanned a word at a time: an escape, a quote or a control byte must be
// found at every position within a word, and bytes past the ASCII range must pass as they are.
TEST(JsonParser, StringsScannedInWordsFindEverySpecialByte) {
  for (std::size_t at = 0; at < 20; ++at) {
    // Both parts together keep 19 bytes, so only the position of the special byte changes between
    // rounds.
    const std::string head(at, 'A'), tail(19 - at, 'z');
    auto escaped = json::parse("\"" + head + "\\\"" + tail + "\"");
    ASSERT_TRUE(escaped.ok()) << at;
    EXPECT_EQ(json::to_json(*escaped).get<std::string>(), head + "\"" + tail) << at;
    auto wide = json::parse("\"" + head + "\xC3\xA9" + tail + "\"");
    ASSERT_TRUE(wide.ok()) << at;
    EXPECT_EQ(json::to_json(*wide).get<std::string>(), head + "\xC3\xA9" + tail) << at;
    EXPECT_FALSE(json::parse("\"" + head + "\x1F" + tail + "\"").ok()) << at;
    // 0xFF occurs nowhere in UTF-8, so bytes past ASCII are validated, not just let through.
    EXPECT_FALSE(json::parse("\"" + head + "\xFF" + tail + "\"").ok()) << at;
    EXPECT_FALSE(json::parse("\"" + head + tail).ok()) << at;  // never closed
    auto cut = json::parse("[\"" + head + "\",\"" + tail + "\"]");
    ASSERT_TRUE(cut.ok()) << at;
    EXPECT_EQ(json::to_json(*cut)[0].get<std::string>(), head) << at;
  }
}

TEST(JsonParser, NumbersAndGenericConversion) {
  // The value of u is 2^64 - 1, the largest unsigned 64-bit integer; big is one more and falls
  // back to floating point. The surrogate pair in s must join into one four-byte character.
  auto n = json::parse(R"({"u":18446744073709551615,"i":-5,"f":1.5,"big":18446744073709551616,"s":"\u00e9\ud83d\ude00","k":1,"k":2})");
  ASSERT_TRUE(n.ok());
  auto j = json::to_json(*n);
  EXPECT_EQ(j["u"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(j["i"].get<std::int64_t>(), -5);
  EXPECT_TRUE(j["f"].is_number_float());
  EXPECT_TRUE(j["big"].is_number_float());
  EXPECT_EQ(j["s"].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(j["k"], 2);  // generic maps keep the last of two equal keys
  std::uint64_t u = 0;
  // The typed reader refuses that floating-point fallback instead of rounding it into an integer.
  EXPECT_THROW(json::read_value(*n->member("big"), u), json::ReadError);
}

TEST(JsonWriter, PrettyLayout) {
  json::OrderedJson o = json::OrderedJson::object();
  o["b"] = json::OrderedJson::array();
  o["a"] = json::OrderedJson::object();
  o["c"] = {1, "é"};
  // Keys keep insertion order, b before a, and empty containers stay on one line.
  EXPECT_EQ(*json::pretty(o), "{\n  \"b\": [],\n  \"a\": {},\n  \"c\": [\n    1,\n    \"é\"\n  ]\n}");
}
