// The stand-in host keeps a bounded window of recent events, so a long
// session does not grow the memory of the process that hosts it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/standin_host/standin_host.h"

namespace {

TEST(StandinHost, KeepsTheMostRecentEventsInOrderAndCountsThemAll) {
  standin::reset();
  std::vector<std::string> heard;
  standin::setEventListener([&](const standin::Event& e) { heard.push_back(e.value); });
  const size_t fired = standin::kRecentEvents + 5;
  for (size_t i = 0; i < fired; ++i) {
    standin::control()->fireEvent("Halvex", "ASR_EVAL", "asr_result", std::to_string(i).c_str());
  }
  const std::vector<standin::Event> kept = standin::events();
  ASSERT_EQ(kept.size(), standin::kRecentEvents);
  EXPECT_EQ(kept.front().value, "5");
  EXPECT_EQ(kept.back().value, std::to_string(fired - 1));
  EXPECT_EQ(standin::eventCount(), fired);
  // The listener, where a test keeps what it needs, still hears every one.
  EXPECT_EQ(heard.size(), fired);
  standin::reset();
  EXPECT_TRUE(standin::events().empty());
  EXPECT_EQ(standin::eventCount(), 0u);
}

}  // namespace
