/*
 * Checks that a counted object starts without references and is destroyed exactly once, by the
 * release that drops the last one, also when threads race for it or handles are moved. Probe's
 * destructor adds to a counter that the tests share and never reset, so they compare it with a
 * value read beforehand. The last test follows the same rule through a real adapter to the
 * delegate it owns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "extension/extension_audio_filter.h"
#include "extension/ref_counted_object.h"
#include "tests/extension/fakes.h"

namespace {

using zorvan::RefCountedObject;
using zorvan::RefCountInterface;
using zorvan::ReleaseResult;
using zorvan::rtc::IAudioFilter;
using zorvan::rtc::extension::ExtensionAudioFilter;
using zorvan::media::base::AudioPcmFrame;

// Atomic because the destructor runs on whichever thread makes the last release.
std::atomic<int> probesDestroyed{0};

class Probe : public RefCountInterface {
 protected:
  // Being protected, it rules out a plain delete through a Probe pointer; destruction goes through
  // Release().
  ~Probe() override { ++probesDestroyed; }
};

TEST(RefCountedObject, StartsAtZeroAndCountsEachReference) {
  auto* object = new RefCountedObject<Probe>();
  EXPECT_EQ(object->RefCount(), 0);
  // Zero references is not "one" either, so a new object must answer false here just as it does
  // with two.
  EXPECT_FALSE(object->HasOneRef());
  object->AddRef();
  EXPECT_TRUE(object->HasOneRef());
  object->AddRef();
  EXPECT_FALSE(object->HasOneRef());
  EXPECT_EQ(object->RefCount(), 2);

  const int before = probesDestroyed.load();
  EXPECT_EQ(object->Release(), zorvan::kStillReferenced);
  EXPECT_TRUE(object->HasOneRef());
  EXPECT_EQ(probesDestroyed.load(), before);
  EXPECT_EQ(object->Release(), zorvan::kDestroyed);
  EXPECT_EQ(probesDestroyed.load(), before + 1);
}

// Every thread churns the count, then drops its own share; the last drop,
// whichever thread makes it, is the only one that destroys.
TEST(RefCountedObject, ExactlyOneReleaseDestroysUnderConcurrentReleases) {
  constexpr int kThreads = 8;
  constexpr int kRefsPerThread = 2000;
  for (int round = 0; round < 20; ++round) {
    auto* object = new RefCountedObject<Probe>();
    // All 8 * 2000 = 16000 references are taken before a thread starts, so the count cannot reach
    // zero until the last share is dropped.
    for (int i = 0; i < kThreads * kRefsPerThread; ++i) object->AddRef();

    const int before = probesDestroyed.load();
    std::atomic<int> ready{0};
    std::atomic<int> destroyedResults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        ++ready;
        // Spins until all threads have arrived, so that their releases really overlap.
        while (ready.load() < kThreads) {
        }
        for (int i = 0; i < 100; ++i) {
          // Each pair adds before it releases, and the thread still holds its 2000 references, so
          // this release can never be the last.
          object->AddRef();
          object->Release();
        }
        for (int i = 0; i < kRefsPerThread; ++i) {
          if (object->Release() == zorvan::kDestroyed) ++destroyedResults;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(destroyedResults.load(), 1) << "round " << round;
    ASSERT_EQ(probesDestroyed.load(), before + 1) << "round " << round;
  }
}

// A move hands the one reference over: the source is left empty, the object
// keeps one owner and goes exactly once, with the handle it was moved to.
TEST(RefCountedObject, AMoveLeavesTheSourceEmptyAndTheObjectOneOwner) {
  using Object = RefCountedObject<Probe>;
  using Handle = zorvan::zorvan_refptr<Object>;
  using BaseHandle = zorvan::zorvan_refptr<RefCountInterface>;
  struct MoveCase {
    const char* name;
    // Moves `from` into a handle of its own and gives that handle back.
    std::function<BaseHandle(Handle& from)> move;
  } cases[] = {
      {"move construction",
       [](Handle& from) {
         Handle to(std::move(from));
         return BaseHandle(to);
       }},
      {"converting move construction", [](Handle& from) { return BaseHandle(std::move(from)); }},
      {"move assignment to an empty handle",
       [](Handle& from) {
         Handle to;
         to = std::move(from);
         return BaseHandle(to);
       }},
      {"move assignment over another object",
       [](Handle& from) {
         // The handle already owns an object, which the assignment has to release; otherwise it
         // would leak.
         Handle to(new Object());
         const int before = probesDestroyed.load();
         to = std::move(from);
         EXPECT_EQ(probesDestroyed.load(), before + 1);  // the one it held
         return BaseHandle(to);
       }},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    Object* object = new Object();
    Handle from(object);
    int before = 0;
    {
      BaseHandle to = c.move(from);
      // Read after the move, so the object replaced in the last case is not counted; only the one
      // under test may go from here on.
      before = probesDestroyed.load();
      EXPECT_EQ(from.get(), nullptr);
      EXPECT_EQ(to.get(), object);
      EXPECT_TRUE(object->HasOneRef());
    }
    EXPECT_EQ(probesDestroyed.load(), before + 1);
  }
}

TEST(RefCountedObject, LastReleaseOfAnAdapterDestroysItsDelegate) {
  std::vector<std::string> log;
  auto* adapter = new RefCountedObject<ExtensionAudioFilter>("ASR_EVAL");
  adapter->SetDelegate(new fakes::RecordingDelegate<AudioPcmFrame>(&log));
  // Releasing through the interface has to destroy the whole adapter, delegate included, although
  // the pointer's type knows nothing of either.
  IAudioFilter* host = adapter;

  host->AddRef();
  host->AddRef();
  EXPECT_EQ(host->Release(), zorvan::kStillReferenced);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(host->Release(), zorvan::kDestroyed);
  // OnDestroy is never called: the delegate just goes with its adapter.
  EXPECT_EQ(log, std::vector<std::string>{"~delegate"});
}

}  // namespace
