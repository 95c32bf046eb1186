// The hub's byte window: raw bytes count against their callback until the page has run the
// batch that carried them; and what a batch carries, read back as the page reads it.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel_hub.hpp"

namespace otl::shell {
namespace {

// Main-loop tasks and page scripts held until the test runs them.
struct FakePage {
  std::deque<std::function<void()>> tasks;
  std::deque<std::function<void()>> done;  // one per batch the page was given
  std::vector<std::pair<std::string, std::string>> batches;  // (items, bytes) as given
  std::shared_ptr<ChannelHub> hub = std::make_shared<ChannelHub>(
      [this](std::function<void()> f) { tasks.push_back(std::move(f)); },
      [this](std::uint64_t, std::string items, std::string bytes, std::function<void()> d) {
        batches.emplace_back(std::move(items), std::move(bytes));
        done.push_back(std::move(d));
      });
  void run_tasks() {
    while (!tasks.empty()) {
      auto f = std::move(tasks.front());
      tasks.pop_front();
      f();
    }
  }
  // The page runs its oldest script.
  void page_runs_one() {
    auto d = std::move(done.front());
    done.pop_front();
    d();
    run_tasks();
  }
};

TEST(ChannelHubWindow, WaiterWakesOnceThePageHasRunTheBytes) {
  FakePage page;
  page.hub->callback_registered(5);
  page.hub->callback_registered(6);
  auto sink = page.hub->sink_for_current_page();
  Channel data(sink, 5);
  Channel other(sink, 6);

  const std::string block(1 << 20, 'x');
  std::size_t sent = 0;
  while (sent < ChannelHub::kWindowBytes) {
    ASSERT_TRUE(data.send_bytes(block));
    sent += block.size();
  }
  int woken = 0;
  data.when_room([&] { ++woken; });
  EXPECT_EQ(woken, 0) << "a full window makes the sender wait";
  // Another callback and JSON messages are not held by this window.
  int other_woken = 0;
  other.when_room([&] { ++other_woken; });
  EXPECT_EQ(other_woken, 1);
  EXPECT_TRUE(data.send_json("{\"a\":1}"));

  page.run_tasks();  // the first batches go to the page
  EXPECT_EQ(woken, 0) << "bytes in a batch the page has not run still count";
  page.page_runs_one();
  EXPECT_EQ(woken, 1);
  while (!page.done.empty()) page.page_runs_one();
  EXPECT_EQ(woken, 1);
  int again = 0;
  data.when_room([&] { ++again; });
  EXPECT_EQ(again, 1);
}

TEST(ChannelHubWindow, ReleasedCallbackOrNewPageWakesWaitersAndLaterSendsFail) {
  for (bool reload : {false, true}) {
    FakePage page;
    page.hub->callback_registered(9);
    Channel data(page.hub->sink_for_current_page(), 9);
    const std::string block(ChannelHub::kWindowBytes, 'y');
    ASSERT_TRUE(data.send_bytes(block));
    int woken = 0;
    data.when_room([&] { ++woken; });
    EXPECT_EQ(woken, 0);
    if (reload) page.hub->page_committed();
    else page.hub->callback_released(9);
    EXPECT_EQ(woken, 1);
    EXPECT_FALSE(data.send_bytes("z"));
    data.wait_room();  // returns at once: the callback is gone
  }
}

TEST(ChannelHubWindow, AcknowledgingCallbackHoldsItsWindowUntilThePageAcknowledges) {
  FakePage page;
  page.hub->callback_registered(7, true);
  Channel data(page.hub->sink_for_current_page(), 7);
  const std::string block(ChannelHub::kWindowBytes, 'q');
  ASSERT_TRUE(data.send_bytes(block));
  int woken = 0;
  data.when_room([&] { ++woken; });
  page.run_tasks();
  while (!page.done.empty()) page.page_runs_one();
  EXPECT_EQ(woken, 0) << "a run batch is not yet consumed by the page";
  page.hub->acknowledge(7, 1);
  EXPECT_EQ(woken, 1) << "once the window is below its size the sender goes on";
  page.hub->acknowledge(7, ChannelHub::kWindowBytes);  // more than is counted clamps at zero
  int again = 0;
  data.when_room([&] { ++again; });
  EXPECT_EQ(again, 1);
}

// The page's reading of the bytes text (runtime.js), strict: anything the page would misread
// fails the test.
std::string page_reads(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i++]);
    EXPECT_TRUE(c >= 1 && c < 0x80) << "not ASCII or a NUL at " << i - 1;
    if (c > 2) {
      out += static_cast<char>(c);
      continue;
    }
    EXPECT_LT(i, text.size());
    if (i >= text.size()) break;
    const auto d = static_cast<unsigned char>(text[i++]);
    EXPECT_TRUE((d >= 0x20 && d <= 0x22 && c == 1) || (d >= 0x40 && d < 0x80)) << "pair " << int(c) << "," << int(d);
    out += static_cast<char>(d < 0x40 ? d - 0x20 : (c == 1 ? d + 0x40 : d + 0x80));
  }
  return out;
}

TEST(ChannelHubBatch, EveryByteValueAndCutCharactersComeBackAsSentInSendOrder) {
  FakePage page;
  page.hub->callback_registered(3);
  page.hub->callback_registered(4);
  auto sink = page.hub->sink_for_current_page();
  Channel a(sink, 3);
  Channel b(sink, 4);
  std::string every;
  for (int round = 0; round < 3; ++round)
    for (int v = 0; v < 256; ++v) every += static_cast<char>(v);
  const std::string euro = "price \xE2\x82\xAC 5\r\n";  // a three-byte character, cut below
  // Long ASCII runs, a NUL inside and at the edges of an eight-byte word, cut characters.
  const std::vector<std::pair<Channel*, std::string>> sent = {
      {&a, every},
      {&b, euro.substr(0, 7)},
      {&b, euro.substr(7)},
      {&a, std::string(37, 'x') + '\0' + std::string(7, 'y') + '\0'},
      {&a, std::string("\0", 1)},
      {&a, ""},
      {&b, std::string(4096, 'z') + "\xF0\x9F"},
      {&b, "\x98\x80 \"quoted\" back\\slash"},
  };
  for (auto& [channel, bytes] : sent) ASSERT_TRUE(channel->send_bytes(bytes));
  ASSERT_TRUE(a.send_json("{\"t\":\"\u00e9\"}"));
  page.run_tasks();
  while (!page.done.empty()) page.page_runs_one();

  std::vector<std::pair<std::uint32_t, std::string>> got;
  std::vector<nlohmann::json> json_items;
  for (const auto& [items, bytes] : page.batches) {
    auto list = nlohmann::json::parse(items);
    // The script-call path's text of the same bytes reads back as they are.
    std::string text;
    ChannelHub::append_page_bytes(text, bytes);
    EXPECT_EQ(page_reads(text), bytes);
    std::size_t at = 0;
    for (const auto& item : list) {
      if (item[2] == 1) {
        const auto n = item[3].get<std::size_t>();
        ASSERT_LE(at + n, bytes.size());
        got.emplace_back(item[0].get<std::uint32_t>(), bytes.substr(at, n));
        at += n;
      } else {
        json_items.push_back(item);
      }
    }
    EXPECT_EQ(at, bytes.size()) << "the batch's bytes hold nothing but the items' bytes";
  }
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].first, sent[i].first->id()) << i;
    EXPECT_EQ(got[i].second, sent[i].second) << i;
  }
  ASSERT_EQ(json_items.size(), 1u);
  EXPECT_EQ(json_items[0][3], nlohmann::json({{"t", "\u00e9"}}));

  // A batch whose only bytes item is one message (its bytes are handed on whole), beside a
  // JSON item before it.
  ASSERT_TRUE(b.send_json("[1]"));
  ASSERT_TRUE(a.send_bytes(every));
  page.run_tasks();
  ASSERT_EQ(page.batches.size(), 2u);
  const auto& [items, bytes] = page.batches.back();
  EXPECT_EQ(bytes, every);
  auto list = nlohmann::json::parse(items);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1][3], every.size());
}

}  // namespace
}  // namespace otl::shell
