// Host and port rules of the forwards and the destination parser of net.open.
#include <gtest/gtest.h>

#include "otl/forward/hosts.hpp"

namespace otl::forward {
namespace {

// Surrounding blanks, Unicode ones included, are dropped before the host is judged, and a host
// left empty counts as loopback. Names compare without case but otherwise exactly, so "localhost."
// fails. The whole 127.x.x.x range passes, yet the short form "127.1" does not. Brackets come off
// only as a pair, and an IPv4-mapped IPv6 address is not loopback.
TEST(LoopbackHost, Table) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"", true},
      {" \t\u3000 ", true},  // Unicode blanks only
      {"localhost", true},
      {"LocalHost", true},
      {" localhost ", true},
      {"localhost.", false},
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"::1", true},
      {"[::1]", true},
      {"[::1", false},
      {"::1]", false},
      {"[127.0.0.1]", true},
      {"::ffff:127.0.0.1", false},
      {"::", false},
      {"example.com", false},
      {"127.1", false},
  };
  // The quotes make empty and blank hosts visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << '"' << c.host << '"';
}

TEST(BindHost, NormalizedAndPortChecked) {
  EXPECT_EQ(normalize_bind_host("  "), "127.0.0.1");
  EXPECT_EQ(normalize_bind_host(" 0.0.0.0 "), "0.0.0.0");
  auto zero = validate_port(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "Port must be between 1 and 65535");
  EXPECT_TRUE(validate_port(1));
  EXPECT_TRUE(validate_port(65535));
  // The "CODE: text" form made here is what map_forward_start_error later splits into code and
  // message.
  EXPECT_EQ(format_einval_error("Local forwards must bind a loopback address"),
            "EINVAL: Local forwards must bind a loopback address");
}

// Ids match byte for byte, without trimming or case folding. With two entries "b" the earlier one
// wins, and the result points into the caller's vector, so growing that vector can leave it
// dangling.
TEST(Definitions, FoundByExactId) {
  std::vector<store::ForwardDefinition> list(3);
  list[0].id = "a";
  list[1].id = "b";
  list[2].id = "b";
  list[2].type = "second";
  EXPECT_EQ(find_forward_definition(list, "b"), &list[1]);
  EXPECT_EQ(find_forward_definition(list, "B"), nullptr);
  EXPECT_EQ(find_forward_definition(list, " a"), nullptr);
  // Takes the pointer a look-up gave and turns null into an error text that the command mappers
  // recognise by its "not found" wording.
  auto missing = require_forward_definition(nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Forward definition not found");
}

// Outside brackets the last colon separates host and port, so "fe80::1:22" gives fe80::1 and 22.
// One plus sign before the digits is accepted, but a blank there is not. A port that reads as a
// number but is zero gets the message without the input echoed; other bad ports repeat the text.
TEST(NetOpenDestination, Table) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: fails with `error`
    std::uint16_t port;
    const char* error;
  };
  const Case cases[] = {
      {"dbhost:5432", "dbhost", 5432, nullptr},
      {"  dbhost:5432\n", "dbhost", 5432, nullptr},
      {"[::1]:8080", "::1", 8080, nullptr},
      {"[ ::1 ]:8080", "::1", 8080, nullptr},
      {"fe80::1:22", "fe80::1", 22, nullptr},
      {"dbhost:+22", "dbhost", 22, nullptr},
      {"dbhost:65535", "dbhost", 65535, nullptr},
      {"", nullptr, 0, "Destination must not be empty (expected host:port)"},
      {"   ", nullptr, 0, "Destination must not be empty (expected host:port)"},
      {"dbhost", nullptr, 0, "Destination must be host:port: dbhost"},
      {"dbhost:", nullptr, 0, "Destination port must be 1-65535: dbhost:"},
      {"dbhost:-1", nullptr, 0, "Destination port must be 1-65535: dbhost:-1"},
      {"dbhost:++1", nullptr, 0, "Destination port must be 1-65535: dbhost:++1"},
      {"dbhost: 22", nullptr, 0, "Destination port must be 1-65535: dbhost: 22"},
      {"dbhost:65536", nullptr, 0, "Destination port must be 1-65535: dbhost:65536"},
      {"dbhost:0022x", nullptr, 0, "Destination port must be 1-65535: dbhost:0022x"},
      {"dbhost:0", nullptr, 0, "Destination port must be 1-65535"},
      {"dbhost:+0", nullptr, 0, "Destination port must be 1-65535"},
      {"[::1]", nullptr, 0, "Destination is missing :port: [::1]"},
      {"[::1]8080", nullptr, 0, "Destination is missing :port: [::1]8080"},
      {"[::1:8080", nullptr, 0, "Destination is missing the closing ']': [::1:8080"},
      {":80", nullptr, 0, "Destination host must not be empty"},
      {"[]:80", nullptr, 0, "Destination host must not be empty"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_net_open_destination(c.text);
    if (c.host) {
      // The streamed error() is evaluated only when the assertion fails, so a successful result is
      // never asked for its error.
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, (NetOpenDestination{c.host, c.port})) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace otl::forward
