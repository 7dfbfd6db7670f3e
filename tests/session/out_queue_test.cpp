#include <gtest/gtest.h>

#include "session/out_queue.h"

using namespace pelmar::session;

namespace {

// Items written as letters: m = message, s = state, c = close; a digit after
// the letter tells them apart. The queue's content is shown the same way.
std::string run(outQueue& q, std::string_view script, std::string* refused = nullptr) {
  for (size_t i = 0; i < script.size(); i += 2) {
    char k = script[i];
    auto frame = std::make_shared<const std::string>(std::string(1, k) + script[i + 1]);
    bool ok = k == 'm'   ? q.push(frame, outQueue::kind::message)
              : k == 's' ? q.push(frame, outQueue::kind::state)
                         : q.push(frame, outQueue::kind::close);
    if (!ok && refused) *refused += std::string(script.substr(i, 2));
  }
  std::vector<outQueue::frameRef> out;
  q.take(out);
  std::string shown;
  for (const auto& f : out) shown += f ? *f : std::string("c");
  return shown;
}

}  // namespace

TEST(OutQueue, NewerStateReplacesUnsentOne) {
  struct Case {
    const char* script;
    const char* queued;
  } cases[] = {
      {"m1m2m3", "m1m2m3"},
      {"s1s2s3", "s3"},
      // The newest snapshot comes after every message queued before it.
      {"s1m1s2m2", "m1s2m2"},
      {"m1s1m2c0", "m1s1m2c"},
  };
  for (const auto& c : cases) {
    outQueue q(16);
    EXPECT_EQ(run(q, c.script), c.queued) << c.script;
  }
}

TEST(OutQueue, TakenStateIsNotReplaced) {
  outQueue q(16);
  EXPECT_EQ(run(q, "s1m1"), "s1m1");
  EXPECT_EQ(run(q, "s2s3"), "s3");  // s1 went to the writer; only unsent ones collapse
  EXPECT_TRUE(q.empty());
}

TEST(OutQueue, BoundRefusesMessagesButAStateStillFitsOverAnOlderOne) {
  outQueue q(3);
  std::string refused;
  EXPECT_EQ(run(q, "s1m1m2m3s2", &refused), "m1m2s2");
  EXPECT_EQ(refused, "m3");
  refused.clear();
  EXPECT_EQ(run(q, "m1m2m3s1", &refused), "m1m2m3");
  EXPECT_EQ(refused, "s1");
}
