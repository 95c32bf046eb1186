// The hub's byte window: raw bytes count against their callback until the page has run the
// batch that carried them.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "channel_hub.hpp"

namespace otl::shell {
namespace {

// Main-loop tasks and page scripts held until the test runs them.
struct FakePage {
  std::deque<std::function<void()>> tasks;
  std::deque<std::function<void()>> done;  // one per script the page was given
  std::shared_ptr<ChannelHub> hub = std::make_shared<ChannelHub>(
      [this](std::function<void()> f) { tasks.push_back(std::move(f)); },
      [this](std::string, std::function<void()> d) { done.push_back(std::move(d)); });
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

}  // namespace
}  // namespace otl::shell
