#include <gtest/gtest.h>

#include "otl/core/port.hpp"
#include "otl/core/text.hpp"

using namespace otl;

TEST(Utf8Lossy, OneReplacementPerMaximalInvalidSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                       // truncated 3-byte sequence: one subpart
      {"\xE2\x82" "A", r + "A"},
      {"\xF0\x9F\x98", r},                   // truncated 4-byte sequence
      {"\xED\xA0\x80", r + r + r},           // surrogate: E0 is valid lead but A0 not allowed after ED
      {"\xC0\xAF", r + r},                   // overlong lead bytes are never valid
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},      // euro sign kept
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(Text, TrimAndLowerAreUnicodeAware) {
  EXPECT_EQ(trim_unicode("\xE3\x80\x80 name\xC2\xA0"), "name");
  EXPECT_EQ(trim_unicode("   "), "");
  EXPECT_EQ(unicode_lower("ÄÖÜ Straße ROOT"), "äöü straße root");
  EXPECT_EQ(unicode_lower("ΣΊΣΥΦΟΣ"), "σίσυφος");  // final sigma by context
  EXPECT_TRUE(contains_unicode_space("a\xE2\x80\x83" "b"));
  EXPECT_FALSE(contains_unicode_space("ab"));
}

TEST(Text, Base64RoundTripAndRefusals) {
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto enc = base64_encode(s);
    auto dec = base64_decode(enc);
    ASSERT_TRUE(dec.has_value()) << enc;
    EXPECT_EQ(*dec, s);
  }
  EXPECT_EQ(base64_encode(std::string("foobar")), "Zm9vYmFy");
  for (const char* bad : {"Zm9", "Zm9v YmFy", "Zm=v", "Z===", "!!!!"}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

// A reply's pieces come in whatever sizes the server reads: a group of three split across two or
// three pieces, empty pieces and a short tail must give the one-shot encoding.
TEST(Text, Base64AppenderMatchesTheWholeEncodingForEverySplit) {
  std::string bytes;
  for (int i = 0; i < 23; ++i) bytes.push_back(static_cast<char>(i * 37 + 200));
  for (std::size_t size = 0; size <= bytes.size(); ++size) {
    const std::string whole = bytes.substr(0, size);
    for (std::size_t a = 0; a <= size; ++a) {
      for (std::size_t b = a; b <= size; ++b) {
        Base64Appender out;
        out.reserve(size);
        out.append(std::string_view(whole).substr(0, a));
        out.append(std::string_view(whole).substr(a, b - a));
        out.append({});
        out.append(std::string_view(whole).substr(b));
        ASSERT_EQ(std::move(out).finish(), base64_encode(whole)) << size << " split at " << a << ", " << b;
      }
    }
  }
  Base64Appender bytewise;
  for (char c : bytes) bytewise.append(std::string_view(&c, 1));
  EXPECT_EQ(std::move(bytewise).finish(), base64_encode(bytes));
}

TEST(Text, StrictBase64AcceptsOnlyTheCanonicalText) {
  // Every content round-trips, all 256 byte values and every padding length included.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= all.size(); n += 1) {
    auto s = all.substr(0, n);
    auto dec = base64_decode_strict(base64_encode(s));
    ASSERT_TRUE(dec.ok()) << n << ": " << dec.error();
    EXPECT_EQ(*dec, s);
  }
  struct Bad {
    const char* text;
    const char* description;
  };
  for (const Bad& bad : std::initializer_list<Bad>{
           {"QR==", "non-zero trailing bits at offset 1"},  // the lenient decoder reads it as "QQ=="
           {"QUJ=", "non-zero trailing bits at offset 2"},
           {"QQ", "invalid length 2 (not a multiple of 4)"},  // unpadded
           {"Zm9vYg", "invalid length 6 (not a multiple of 4)"},
           {"Q===", "invalid padding at offset 1"},
           {"Zm=v", "invalid padding at offset 2"},
           {"QQ==QQ==", "invalid padding at offset 2"},
           {"Zm9v YmFy", "invalid length 9 (not a multiple of 4)"},
           {"Zm9v\nYmF", "invalid symbol 10 at offset 4"},
           {"Zm9-", "invalid symbol 45 at offset 3"},  // the URL-safe alphabet is not ours
       }) {
    auto dec = base64_decode_strict(bad.text);
    ASSERT_FALSE(dec.ok()) << bad.text;
    EXPECT_EQ(dec.error(), bad.description) << bad.text;
  }
  EXPECT_TRUE(base64_decode("QR==").has_value()) << "key files and shell bodies keep the lenient reading";
  EXPECT_EQ(hex_lower(std::vector<std::uint8_t>{0x00, 0xab, 0xff}), "00abff");
  EXPECT_FALSE(hex_decode("0g").has_value());
}

// Each caller's rules: the sign, the digit count (leading zeros count), the 65535 bound; 0 is
// answered and left to the caller.
TEST(Text, PortTextUnderEachRule) {
  const PortTextRules any{};
  const PortTextRules five{.plus_sign = true, .max_digits = 5};
  const PortTextRules endpoint{.plus_sign = false, .max_digits = 5};
  struct Case {
    std::string_view text;
    PortTextRules rules;
    std::optional<std::uint16_t> want;
  };
  const Case cases[] = {
      {"22", any, 22},         {"+22", any, 22},        {"0", any, 0},           {"65535", any, 65535},
      {"65536", any, {}},      {"0000022", any, 22},    {"", any, {}},           {"+", any, {}},
      {"++1", any, {}},        {"-1", any, {}},         {" 22", any, {}},        {"22 ", any, {}},
      {"2a", any, {}},         {"99999999999", any, {}}, {"+00022", five, 22},   {"000022", five, {}},
      {"+65535", five, 65535}, {"+22", endpoint, {}},   {"00022", endpoint, 22}, {"000022", endpoint, {}},
      {"70000", endpoint, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_port_text(c.text, c.rules), c.want)
        << "'" << c.text << "' plus=" << c.rules.plus_sign << " max=" << c.rules.max_digits;
  }
}
