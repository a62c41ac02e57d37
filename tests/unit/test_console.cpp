// The console sink: capture, nesting, and lines from several threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tessaron/base/console.hpp"

namespace tessaron::console {
namespace {

// The inner capture takes the lines printed while it exists, so "two" never reaches the outer
// capture; text() joins the outer lines with each one ending in a newline.
TEST(Console, CaptureCollectsLinesAndNests) {
  ConsoleCapture outer;
  print("one");
  {
    ConsoleCapture inner;
    print("two");
    EXPECT_THAT(inner.lines(), ::testing::ElementsAre("two"));
  }
  print("three");
  EXPECT_THAT(outer.lines(), ::testing::ElementsAre("one", "three"));
  EXPECT_EQ(outer.text(), "one\nthree\n");
}

// Four threads print 200 lines each, so 800 lines are expected, and every line must match the full
// pattern; a line cut short or run into another line would fail the regex.
TEST(Console, LinesFromManyThreadsStayWhole) {
  ConsoleCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) print("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::MatchesRegex("thread [0-3] line [0-9]+"));
}

}  // namespace
}  // namespace tessaron::console
