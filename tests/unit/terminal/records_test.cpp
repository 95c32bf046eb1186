#include <gtest/gtest.h>

#include "otl/terminal/records.hpp"

namespace otl::terminal {
namespace {

TEST(TerminalRecords, ControlMessagesAreCompactWithKeysInOrder) {
  struct Case {
    TerminalControl control;
    const char* json;
  };
  const Case cases[] = {
      {TerminalControl::started("term-1"), R"({"type":"started","terminalId":"term-1"})"},
      {TerminalControl::exit("term-2", 3, std::nullopt), R"({"type":"exit","terminalId":"term-2","code":3,"signal":null})"},
      {TerminalControl::exit("term-2", std::nullopt, "KILL"),
       R"({"type":"exit","terminalId":"term-2","code":null,"signal":"KILL"})"},
      {TerminalControl::exit("term-2", 4294967295u, std::nullopt),
       R"({"type":"exit","terminalId":"term-2","code":4294967295,"signal":null})"},
      {TerminalControl::closed("term-3", kReasonLocal, kTerminalClosed),
       R"({"type":"closed","terminalId":"term-3","reason":"local","message":"Terminal closed"})"},
      {TerminalControl::error("term-4", kRejectedRequest),
       R"({"type":"error","terminalId":"term-4","code":"terminal","message":"The server rejected the PTY or shell request"})"},
      // A signal name is the server's text: invalid UTF-8 must not break the message.
      {TerminalControl::exit("term-5", std::nullopt, std::string("X\xff")),
       "{\"type\":\"exit\",\"terminalId\":\"term-5\",\"code\":null,\"signal\":\"X\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(control_json(c.control), c.json);
}

TEST(TerminalRecords, OpenResultWritesShellOnlyWhenPresent) {
  TerminalOpenResult remote{"term-1", 80, 24, std::nullopt};
  EXPECT_EQ(to_ordered_json(remote).dump(), R"({"terminalId":"term-1","cols":80,"rows":24})");
  TerminalOpenResult local{"local-1", 1, 1000, "/bin/zsh"};
  EXPECT_EQ(to_ordered_json(local).dump(), R"({"terminalId":"local-1","cols":1,"rows":1000,"shell":"/bin/zsh"})");
}

TEST(TerminalRecords, SizeIsClampedToOneThroughAThousand) {
  struct Case {
    std::uint32_t cols, rows, want_cols, want_rows;
  };
  const Case cases[] = {{0, 5000, 1, 1000}, {1, 1000, 1, 1000}, {1001, 0, 1000, 1}, {80, 24, 80, 24},
                        {4294967295u, 999, 1000, 999}};
  for (const auto& c : cases) {
    auto size = clamp_terminal_size(c.cols, c.rows);
    EXPECT_EQ(size.cols, c.want_cols) << c.cols;
    EXPECT_EQ(size.rows, c.want_rows) << c.rows;
  }
}

TEST(TerminalRecords, ErrorMappingKeepsOnlyTheTerminalCodes) {
  struct Case {
    const char* text;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"validation: each connection supports at most 8 terminals", "validation",
       "each connection supports at most 8 terminals"},
      {"not_found: The terminal was closed while it was opening", "not_found",
       "The terminal was closed while it was opening"},
      {"terminal: Could not open terminal channel: refused", "terminal", "Could not open terminal channel: refused"},
      {"SSH connection not found", "not_found", "SSH connection not found"},
      // Other codes keep the whole wording.
      {"internal: Terminal not found", "not_found", "internal: Terminal not found"},
      {"sftp: broken", "terminal", "sftp: broken"},
      {"plain words", "terminal", "plain words"},
      {"terminal:no blank", "terminal", "terminal:no blank"},
  };
  for (const auto& c : cases) {
    auto e = map_terminal_error(c.text);
    EXPECT_EQ(e.code, c.code) << c.text;
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_FALSE(e.details);
  }
}

class Recording : public ChannelSink {
 public:
  bool send(std::uint32_t, ChannelMessage m) override {
    sent.push_back(m.data);
    return accept;
  }
  bool accept = true;
  std::vector<std::string> sent;
};

TEST(TerminalRecords, ClosedIsSentOnceAndFailedSendsAreIgnored) {
  auto sink = std::make_shared<Recording>();
  Channel channel(sink, 7);
  std::atomic<bool> once{false};
  EXPECT_TRUE(emit_terminal_closed_once(channel, once, "term-9", kReasonRemote, kRemoteShellExited));
  EXPECT_FALSE(emit_terminal_closed_once(channel, once, "term-9", kReasonLocal, kTerminalClosed));
  ASSERT_EQ(sink->sent.size(), 1u);
  EXPECT_EQ(sink->sent[0], R"({"type":"closed","terminalId":"term-9","reason":"remote","message":"The remote shell exited"})");

  sink->accept = false;
  std::atomic<bool> other{false};
  EXPECT_TRUE(emit_terminal_closed_once(channel, other, "term-10", kReasonLocal, kTerminalClosed));
  send_terminal_control(channel, TerminalControl::started("term-10"));  // must not throw
}

}  // namespace
}  // namespace otl::terminal
