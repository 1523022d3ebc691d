/*
 * Checks that SetDelegate owns its argument even when an allocation inside it throws: the new
 * delegate is destroyed, while the old one stays attached and answers for the filter.
 */
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "extension/extension_audio_filter.h"
#include "extension/ref_counted_object.h"
#include "tests/extension/failing_allocation.h"
#include "tests/extension/fakes.h"

namespace {

using zorvan::RefCountedObject;
using zorvan::zorvan_refptr;
using zorvan::media::base::AudioPcmFrame;
using zorvan::rtc::IAudioFilter;
using zorvan::rtc::extension::ExtensionAudioFilter;
using Delegate = fakes::RecordingDelegate<AudioPcmFrame>;

TEST(SetDelegate, OwnerThatCannotBeAllocatedDestroysTheNewDelegateAndKeepsTheOld) {
  std::vector<std::string> oldLog;
  std::vector<std::string> newLog;
  auto* adapter = new RefCountedObject<ExtensionAudioFilter>("ASR_EVAL");
  zorvan_refptr<IAudioFilter> filter(adapter);
  auto* old = new Delegate(&oldLog);
  adapter->SetDelegate(old);
  auto* fresh = new Delegate(&newLog);

  auto attempt = [&] {
    // Armed only after both delegates exist, so the failure falls inside SetDelegate.
    failing_allocation::failNext();
    adapter->SetDelegate(fresh);
  };
  EXPECT_THROW(attempt(), std::bad_alloc);
  // The armed failure was used up, so it is what threw.
  EXPECT_FALSE(failing_allocation::pending());

  EXPECT_EQ(newLog, std::vector<std::string>{"~delegate"});
  EXPECT_TRUE(oldLog.empty());
  EXPECT_EQ(adapter->GetDelegate(), old);
  // Seen through the filter, which shows that the old delegate is still consulted.
  old->enabled = true;
  EXPECT_TRUE(filter->isEnabled());
}

}  // namespace
