// The language rules of the SSH client configuration, over text.
#include <gtest/gtest.h>

#include <cstdlib>

#include "otl/sshconfig/ssh_config.hpp"

namespace otl::sshconfig {
namespace {

// Fixed environment for the defaults the resolver reads.
class SshConfigEnv : public ::testing::Test {
 protected:
  // USERPROFILE takes precedence over HOME, and USERNAME over USER, so both must be cleared or the
  // values set below would have no effect on a machine that defines them.
  void SetUp() override {
    unsetenv("USERPROFILE");
    unsetenv("USERNAME");
    setenv("HOME", "/home/tester", 1);
    setenv("USER", "tester", 1);
  }
};

// Quotes group text but do not end a word, so ab"cd ef"gh stays one word. An empty pair of quotes
// yields no word at all, an unclosed quote runs to the end of the text, and a lone backslash at
// the end is dropped.
TEST(SplitConfigWords, QuotesEscapesAndUnicodeSpace) {
  // The EM SPACE row splits its literal in two so that the b is not taken as one more digit of the
  // hex escape before it.
  struct Case {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"a b\tc", {"a", "b", "c"}},
      {"  a   b  ", {"a", "b"}},
      {"\"a b\" c", {"a b", "c"}},
      {"'x\"y' z", {"x\"y", "z"}},
      {"a\\ b", {"a b"}},
      {"\"a\\\"b\"", {"a\"b"}},
      {"ab\"cd ef\"gh", {"abcd efgh"}},
      {"\"unterminated rest", {"unterminated rest"}},
      {"\"\" x ''", {"x"}},
      {"trailing\\", {"trailing"}},
      {"a\xE2\x80\x83" "b", {"a", "b"}},      // EM SPACE separates words
      {"\\\xC3\xA9t\xC3\xA9", {"\xC3\xA9t\xC3\xA9"}},  // escaped multi-byte character kept whole
  };
  for (const auto& c : cases) EXPECT_EQ(split_config_words(c.text), c.words) << c.text;
}

// A star may match nothing, so *.corp accepts ".corp", while a question mark needs exactly one
// character. The row *a*b against xxaxxbxb needs backtracking: the first b after the a is not the
// end of the alias, so the second star has to stretch on to the last b.
TEST(MatchHostPattern, WildcardsAndCase) {
  struct Case {
    const char* pattern;
    const char* alias;
    bool match;
  } cases[] = {
      {"web", "WEB", true},        {"*.corp", "a.corp", true},  {"*.corp", ".corp", true},
      {"*.corp", "a.corp.x", false}, {"w?b", "wab", true},      {"w?b", "wb", false},
      {"*a*b", "xxaxxbxb", true},  {"*", "", true},             {"a*", "b", false},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", true},  // Unicode letters lower-cased both sides
  };
  for (const auto& c : cases) EXPECT_EQ(match_host_pattern(c.pattern, c.alias), c.match) << c.pattern << " " << c.alias;
}

TEST_F(SshConfigEnv, TokensExpandInSequence) {
  // The arguments after the text are alias, user and port, which fill %h, %r and %p.
  EXPECT_EQ(expand_ssh_config_tokens("%h:%p:%r", "web", "ops", 2222), "web:2222:ops");
  // The order shows here: %h turns "%%h" into "%web", with no pair of percent signs left. Were %%
  // replaced first, the text would become "%h" and then "web".
  EXPECT_EQ(expand_ssh_config_tokens("%%h", "web", "u", 22), "%web");  // %h runs before %%
  EXPECT_EQ(expand_ssh_config_tokens("%d/.ssh/id", "web", "u", 22), "/home/tester/.ssh/id");
  EXPECT_EQ(expand_ssh_config_tokens("100%%", "web", "u", 22), "100%");
  EXPECT_EQ(expand_ssh_config_tokens("%x", "web", "u", 22), "%x");
}

TEST(ParseSpecs, JumpAndForwardSpecifications) {
  struct Case {
    const char* text;
    std::optional<HostPort> jump;
    std::optional<HostPort> forward;
  } cases[] = {
      {"db:5432", HostPort{"db", 5432}, HostPort{"db", 5432}},
      {" [::1]:22 ", HostPort{"::1", 22}, HostPort{"::1", 22}},
      {"[::1]", std::nullopt, std::nullopt},
      {"[::1]x22", std::nullopt, std::nullopt},
      {"a:b:22", std::nullopt, std::nullopt},
      {":22", std::nullopt, std::nullopt},
      {"db:", std::nullopt, std::nullopt},
      {"db:+80", HostPort{"db", 80}, HostPort{"db", 80}},
      {"db:65536", std::nullopt, std::nullopt},
      {"db:8o", std::nullopt, std::nullopt},
      {"8080", std::nullopt, HostPort{"127.0.0.1", 8080}},
      {"70000", std::nullopt, std::nullopt},
      {"*:5000", HostPort{"*", 5000}, HostPort{"0.0.0.0", 5000}},
  };
  auto same = [](const std::optional<HostPort>& a, const std::optional<HostPort>& b) {
    // The test of !a comes before the dereferences, so two empty results count as equal without
    // being read.
    return a.has_value() == b.has_value() && (!a || (a->host == b->host && a->port == b->port));
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same(parse_jump_spec(c.text), c.jump)) << "jump " << c.text;
    EXPECT_TRUE(same(parse_forward_spec(c.text), c.forward)) << "forward " << c.text;
  }
}

// Options ahead of the first Host line land in a block with the pattern "*", so four Host lines
// give five blocks. A Match line opens no block, and the options under it are discarded up to the
// next Host line, which is why "User skipped" appears nowhere.
TEST(ParseConfigText, LineRules) {
  const auto file = parse_ssh_config_text(
      "User first\r\n"
      "# a comment\n"
      "   \n"
      "Host=one\n"
      "  HostName = h.example # trailing comment\n"
      "  IdentityFile \"/keys/with # hash\"\n"
      "  LocalForward 1 a:2\n"
      "  LocalForward 3 b:4\n"
      "  ProxyCommand\n"
      "Host \"two three\"\n"
      "  User 'o\\'brien'\n"
      "  Port x=1\n"
      "Host \"quoted pattern\" four\n"
      "  Include more/*.conf\n"
      "Match all\n"
      "  User skipped\n"
      "Match host x\n"
      "Host five\n"
      "  USER u5\n");
  ASSERT_EQ(file.blocks.size(), 5u);
  EXPECT_EQ(file.blocks[0].patterns, std::vector<std::string>{"*"});
  EXPECT_EQ(file.blocks[0].options.at("user"), std::vector<std::string>{"first"});
  const auto& one = file.blocks[1];
  // An equals sign directly after the keyword separates it from the argument, unlike the HostName
  // line, where a blank has already done so.
  EXPECT_EQ(one.patterns, std::vector<std::string>{"one"});
  // "=" after a blank belongs to the argument.
  EXPECT_EQ(one.options.at("hostname"), std::vector<std::string>{"= h.example"});
  // A hash starts a trailing comment only outside quotes.
  EXPECT_EQ(one.options.at("identityfile"), std::vector<std::string>{"/keys/with # hash"});
  EXPECT_EQ(one.options.at("localforward"), (std::vector<std::string>{"1 a:2", "3 b:4"}));
  // A keyword without an argument is kept with an empty value instead of being dropped.
  EXPECT_EQ(one.options.at("proxycommand"), std::vector<std::string>{""});
  // Quotes around the whole argument do not hold it together, so "two three" gives two patterns.
  // In the later Host line they enclose only part of the argument, and there "quoted pattern"
  // stays one.
  EXPECT_EQ(file.blocks[2].patterns, (std::vector<std::string>{"two", "three"}));
  EXPECT_EQ(file.blocks[2].options.at("user"), std::vector<std::string>{"o'brien"});
  // Values are stored as plain text here. Whether a port is usable is decided when a host is
  // resolved.
  EXPECT_EQ(file.blocks[2].options.at("port"), std::vector<std::string>{"x=1"});
  EXPECT_EQ(file.blocks[3].patterns, (std::vector<std::string>{"quoted pattern", "four"}));
  EXPECT_TRUE(file.blocks[3].options.empty());  // include reads nothing
  EXPECT_EQ(file.blocks[4].patterns, std::vector<std::string>{"five"});
  EXPECT_EQ(file.blocks[4].options.at("user"), std::vector<std::string>{"u5"});
  // Each warning appears once, although the text holds two Match lines.
  EXPECT_EQ(file.warnings,
            (std::vector<std::string>{"Include directives were not expanded", "Match blocks were not imported"}));
}

TEST(ListHosts, LiteralPatternsFirstSpellingOnly) {
  const auto file = parse_ssh_config_text(
      "Host *.corp web !old ?x\nHost Web db\nHost DB api old\n");
  // Patterns with a star, a question mark or a leading exclamation mark are no names to offer. Web
  // and DB repeat earlier names in another case and are skipped. The negated !old does not keep
  // the later plain old out of the list.
  EXPECT_EQ(list_ssh_config_hosts(file.blocks), (std::vector<std::string>{"web", "db", "api", "old"}));
}

// Gives each resolution its own empty path set, so no names carry over from one call to the next.
ResolvedSshHost resolve(const SshConfigFile& file, std::string_view alias) {
  std::set<std::string> path;
  return resolve_ssh_config_host(file, alias, path);
}

TEST_F(SshConfigEnv, FirstValueWinsAndCollectedKeywords) {
  const auto file = parse_ssh_config_text(
      "Host *.corp\n  User wild\n  IdentityFile ~/.ssh/wild\n"
      "Host app.corp\n  User literal\n  Port 2200\n  HostName %h.example\n  IdentityFile ~/.ssh/app\n"
      "  DynamicForward 1080\n"
      "Host *\n  Port 2300\n  LocalForward 9000 db:5432\n");
  const auto r = resolve(file, "APP.corp");
  EXPECT_EQ(r.name, "APP.corp");
  // File order decides, not how exact a pattern is: the *.corp block stands before app.corp, so
  // its User and IdentityFile win. Port is first set in the app.corp block, and 2200 therefore
  // beats the later 2300.
  EXPECT_EQ(r.user, "wild");
  EXPECT_EQ(r.port, 2200);
  // %h stands for the alias as it was asked for, so the capitals survive into the host name.
  EXPECT_EQ(r.host, "APP.corp.example");
  EXPECT_EQ(r.identity_file, "/home/tester/.ssh/wild");
  // Forwards are gathered from all matching blocks, unlike single-valued options, where the first
  // one wins.
  ASSERT_EQ(r.forwards.size(), 2u);
  EXPECT_EQ(r.forwards[0].type, "local");  // local before dynamic, whatever the block order
  EXPECT_EQ(r.forwards[0].dest_host, "db");
  EXPECT_EQ(r.forwards[1].type, "dynamic");
  EXPECT_EQ(r.forwards[1].bind_host, "127.0.0.1");
  // A dynamic forward has no fixed destination, so its port stays 0.
  EXPECT_EQ(r.forwards[1].dest_port, 0);
}

TEST_F(SshConfigEnv, NegatedPatternKeepsBlockAway) {
  const auto file = parse_ssh_config_text("Host web !web-old web-*\n  User ops\n");
  EXPECT_EQ(resolve(file, "web").user, "ops");
  EXPECT_EQ(resolve(file, "web-new").user, "ops");
  // web-old also matches web-*, but a negated match rules out the whole block wherever it stands
  // in the list, and the user falls back to the environment.
  EXPECT_EQ(resolve(file, "web-old").user, "tester");
}

TEST_F(SshConfigEnv, PortValuesAndDefaults) {
  struct Case {
    const char* port;
    std::uint16_t want;
  } cases[] = {{"2222", 2222}, {"+2022", 2022}, {"0", 0}, {"65536", 22}, {"22a", 22}, {"", 22}, {"-1", 22}};
  // Text that is no 16-bit number falls back to 22, as 65536, 22a and -1 do. 0 does fit and is
  // passed on as it is, so a caller must be ready for it.
  for (const auto& c : cases) {
    const auto file = parse_ssh_config_text(std::string("Host h\n  Port ") + c.port + "\n");
    EXPECT_EQ(resolve(file, "h").port, c.want) << c.port;
  }
  setenv("USERNAME", "", 1);  // set but empty is the empty name
  EXPECT_EQ(resolve(parse_ssh_config_text(""), "h").user, "");
  unsetenv("USERNAME");
  unsetenv("USER");
  // root is the last resort, used once neither USERNAME nor USER is set.
  EXPECT_EQ(resolve(parse_ssh_config_text(""), "h").user, "root");
}

// The tilde is expanded when it stands alone or before a slash or backslash, and that one
// separator becomes a slash. Later backslashes stay, so ~\keys\k ends as keys\k under the home.
// ~other is left as written, since other users' homes are not looked up.
TEST_F(SshConfigEnv, IdentityFileHomeForms) {
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {{"~", "/home/tester"},
               {"~/.ssh/id_%h", "/home/tester/.ssh/id_box"},
               {"~\\keys\\k", "/home/tester/keys\\k"},
               {"%d/k", "/home/tester/k"},
               {"~other/k", "~other/k"},
               {"/abs/%r", "/abs/tester"}};
  for (const auto& c : cases) {
    const auto file = parse_ssh_config_text(std::string("Host box\n  IdentityFile ") + c.value + "\n");
    EXPECT_EQ(resolve(file, "box").identity_file, c.want) << c.value;
  }
}

TEST_F(SshConfigEnv, ProxyJumpChainsAndElements) {
  const auto file = parse_ssh_config_text(
      "Host gw\n  HostName gw.example\n  User gwuser\n  Port 2201\n  IdentityFile ~/.ssh/gw\n  ProxyJump edge\n"
      "Host edge\n  HostName 198.51.100.1\n"
      "Host target\n  ProxyJump gw, ops@db.example:2022 ,,[2001:db8::5]:2200,x@[::1],bad:port,a:b:c,@plain\n"
      "Host nojump\n  ProxyJump NONE\n");
  // The list for target yields seven hops. gw brings two, its own jump host edge and then itself,
  // and five more come from the other elements. The empty element between the commas and bad:port
  // add none.
  const auto r = resolve(file, "target");
  struct Hop {
    const char* host;
    std::uint16_t port;
    const char* user;
    const char* auth;
    const char* key;
  } want[] = {
      {"198.51.100.1", 22, "tester", "agent", ""},  // gw's own jump host first
      {"gw.example", 2201, "gwuser", "key", "/home/tester/.ssh/gw"},
      {"db.example", 2022, "ops", "agent", ""},
      {"2001:db8::5", 2200, "tester", "agent", ""},
      {"::1", 22, "x", "agent", ""},
      {"a:b:c", 22, "tester", "agent", ""},  // more than one colon: the whole text is the host
      {"plain", 22, "", "agent", ""},        // an at sign with nothing before it gives the empty user
  };
  // This must stop the test on a mismatch, because the loop below indexes want by the size of the
  // result.
  ASSERT_EQ(r.jumps.size(), std::size(want));
  for (std::size_t i = 0; i < r.jumps.size(); ++i) {
    const auto& j = r.jumps[i];
    EXPECT_EQ(j.host, want[i].host) << i;
    EXPECT_EQ(j.port, want[i].port) << i;
    EXPECT_EQ(j.username, want[i].user) << i;
    EXPECT_EQ(j.auth_type, want[i].auth) << i;
    EXPECT_EQ(j.private_key_path, want[i].key) << i;
    EXPECT_TRUE(j.agent.empty() && !j.password && !j.clear_password) << i;
  }
  // The word none switches jumping off in any letter case and is not taken for a host name.
  EXPECT_TRUE(resolve(file, "nojump").jumps.empty());
}

TEST_F(SshConfigEnv, ProxyJumpCycleEndsInFallbackHop) {
  const auto file = parse_ssh_config_text(
      "Host a\n  HostName a.example\n  User ua\n  Port 2001\n  ProxyJump b\n"
      "Host b\n  HostName b.example\n  User ub\n  ProxyJump a\n"
      "Host self\n  ProxyJump SELF\n");
  // Resolving a leads to b, whose jump is a again. Since a is already being resolved, its block is
  // not applied a second time, and a plain hop is made from the name. That hop comes first because
  // a host's own jumps precede it.
  const auto r = resolve(file, "a");
  ASSERT_EQ(r.jumps.size(), 2u);
  EXPECT_EQ(r.jumps[0].host, "a");  // the fallback: alias as host, default user, port 22
  EXPECT_EQ(r.jumps[0].username, "tester");
  EXPECT_EQ(r.jumps[0].port, 22);
  EXPECT_EQ(r.jumps[1].host, "b.example");
  EXPECT_EQ(r.jumps[1].username, "ub");
  EXPECT_EQ(r.host, "a.example");
  const auto s = resolve(file, "self");
  ASSERT_EQ(s.jumps.size(), 1u);
  // Aliases are compared without regard to case, so SELF counts as the host itself, but the hop
  // keeps the spelling of the ProxyJump line.
  EXPECT_EQ(s.jumps[0].host, "SELF");
}

TEST_F(SshConfigEnv, ForwardValuesAndTheirNumbers) {
  const auto file = parse_ssh_config_text(
      "Host f\n  LocalForward 8080 localhost:80\n  LocalForward 7000\n  LocalForward 1.2.3.4:1 [::1]:2\n"
      "  RemoteForward *:5000 db:5432\n  RemoteForward x:y z:1\n  DynamicForward 1080\n  DynamicForward\n");
  const auto r = resolve(file, "f");
  // Three values are dropped: 7000 lacks a destination, x:y has no numeric port, and the last
  // DynamicForward is empty.
  ASSERT_EQ(r.forwards.size(), 4u);
  struct Want {
    const char* type;
    const char* bind;
    std::uint16_t bind_port;
    const char* dest;
    std::uint16_t dest_port;
  } want[] = {{"local", "127.0.0.1", 8080, "localhost", 80},
              {"local", "1.2.3.4", 1, "::1", 2},
              {"remote", "0.0.0.0", 5000, "db", 5432},
              {"dynamic", "127.0.0.1", 1080, "", 0}};
  std::vector<std::uint64_t> numbers;
  for (std::size_t i = 0; i < r.forwards.size(); ++i) {
    const auto& f = r.forwards[i];
    EXPECT_EQ(f.type, want[i].type);
    EXPECT_EQ(f.bind_host, want[i].bind);
    EXPECT_EQ(f.bind_port, want[i].bind_port);
    EXPECT_EQ(f.dest_host, want[i].dest);
    EXPECT_EQ(f.dest_port, want[i].dest_port);
    EXPECT_TRUE(f.group.empty());
    ASSERT_EQ(f.id.rfind("fwd-", 0), 0u);
    // The number follows the last dash of the id. Only differences between numbers are checked
    // below, so the test does not depend on where the count starts.
    numbers.push_back(std::stoull(f.id.substr(f.id.rfind('-') + 1)));
  }
  // Dropped values still take a number: 7 values examined, kept ones are the 1st, 3rd, 4th and 6th.
  EXPECT_EQ(numbers[1] - numbers[0], 2u);
  EXPECT_EQ(numbers[2] - numbers[1], 1u);
  EXPECT_EQ(numbers[3] - numbers[2], 2u);
}

}  // namespace
}  // namespace otl::sshconfig
