/*
 * Checks how a provider lists its extensions, creates adapters for them and keeps one context
 * record per extension name. The tests act through the host's interface handle, while a subclass
 * supplies the hooks and exposes the records. Creating an adapter runs the matching hook, which
 * may attach a delegate; an attached delegate then gets OnCreate with the record for its name.
 * Enumeration and setExtensionControl write into existing records in place, so a pointer handed
 * out earlier sees the new values. Hooks and delegates write to one shared log, from which the
 * order of calls is read.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "extension/extension_provider_base.h"
#include "extension/ref_counted_object.h"
#include "extension/status.h"
#include "tests/extension/fakes.h"

namespace {

using zorvan::RefCountedObject;
using zorvan::zorvan_refptr;
using zorvan::media::base::AudioPcmFrame;
using zorvan::media::base::VideoFrame;
using zorvan::rtc::IAudioFilter;
using zorvan::rtc::IExtensionControl;
using zorvan::rtc::IExtensionProvider;
using zorvan::rtc::IExtensionVideoFilter;
using zorvan::rtc::IVideoSinkBase;
using zorvan::rtc::VideoFrameData;
using zorvan::rtc::extension::ExtensionAudioFilter;
using zorvan::rtc::extension::ExtensionContext;
using zorvan::rtc::extension::ExtensionProvider;
using zorvan::rtc::extension::ExtensionVideoFilter;
using zorvan::rtc::extension::ExtensionVideoSink;
using MetaInfo = IExtensionProvider::ExtensionMetaInfo;

// A concrete provider whose hooks do what the test sets up and record it.
class TestProvider : public ExtensionProvider {
 public:
  // What the hook adds to the list at each enumeration; a test may change it between two calls.
  std::vector<MetaInfo> offered;
  bool attachAudio = true;
  bool attachVideo = true;
  bool attachSink = true;
  // The throw comes after the delegate is attached, so that the clean-up has a delegate to deal
  // with.
  bool throwInAudioHook = false;

  int providerNameCalls = 0;
  // Delegates hold a pointer to this log and write to it when destroyed, so the provider has to
  // outlive the adapters it created.
  std::vector<std::string> log;  // hooks and delegate destructions, in order
  // These pointers are borrowed. SetDelegate passes ownership to the adapter, so an element
  // dangles as soon as its adapter is released; tests keep the adapter's handle while they look at
  // a delegate.
  std::vector<fakes::RecordingDelegate<AudioPcmFrame>*> audioDelegates;
  std::vector<fakes::RecordingDelegate<VideoFrameData>*> videoDelegates;
  std::vector<fakes::RecordingDelegate<VideoFrame>*> sinkDelegates;
  // One element per audio hook call: whether the adapter stood at exactly one reference at that
  // moment.
  std::vector<bool> adapterHeldInHook;

  // Opens the base class's map for reading, so that tests can check both the content of a record
  // and its address.
  const std::map<std::string, ExtensionContext>& contexts() const { return extensionContexts; }

 protected:
  void OnPreRegisterExtensions(std::vector<MetaInfo>& list) override {
    // Whether the list arrived empty is noted before anything is added; entries left over from an
    // earlier enumeration would change the logged text.
    log.push_back(list.empty() ? "OnPreRegisterExtensions(empty)" : "OnPreRegisterExtensions");
    list.insert(list.end(), offered.begin(), offered.end());
  }
  std::string GetProviderName() override {
    ++providerNameCalls;
    return "Probe";
  }
  void OnRegisterExtension(ExtensionAudioFilter* filter) override {
    log.push_back("audio hook");
    adapterHeldInHook.push_back(filter->HasOneRef());
    if (attachAudio) {
      audioDelegates.push_back(new fakes::RecordingDelegate<AudioPcmFrame>(&log));
      filter->SetDelegate(audioDelegates.back());
    }
    // Thrown with the delegate already owned by the adapter, so only the adapter's destruction can
    // free it.
    if (throwInAudioHook) throw std::runtime_error("no memory for the delegate");
  }
  void OnRegisterExtension(ExtensionVideoFilter* filter) override {
    log.push_back("video hook");
    if (attachVideo) {
      videoDelegates.push_back(new fakes::RecordingDelegate<VideoFrameData>(&log));
      filter->SetDelegate(videoDelegates.back());
    }
  }
  void OnRegisterExtension(ExtensionVideoSink* sink) override {
    log.push_back("sink hook");
    if (attachSink) {
      sinkDelegates.push_back(new fakes::RecordingDelegate<VideoFrame>(&log));
      sink->SetDelegate(sinkDelegates.back());
    }
  }
};

// Only its address matters: the provider never calls the control.
class NoControl final : public IExtensionControl {
 public:
  void hostReserved0() override {}
  void hostReserved1() override {}
  void hostReserved2() override {}
  void hostReserved3() override {}
  int fireEvent(const char*, const char*, const char*, const char*) override { return 0; }
  int registerProvider(const char*, zorvan_refptr<IExtensionProvider>) override { return 0; }
};

// The host's view: an IExtensionProvider handle. `probe` looks behind it.
class ProviderTest : public ::testing::Test {
 protected:
  // The object starts with no references and the handle takes the first one, so the provider lives
  // exactly as long as the handle. `probe` adds no reference of its own.
  ProviderTest() : probe(new RefCountedObject<TestProvider>()), provider(probe) {}

  int enumerate(MetaInfo* array) {
    int count = -7;  // never read by the provider
    provider->enumerateExtensions(array, count);
    return count;
  }

  // Two distinct objects, so that replacing one control by another can be told apart from keeping
  // the first.
  NoControl controls[2];
  IExtensionControl* hostControl = &controls[0];
  IExtensionControl* otherControl = &controls[1];
  // Must stay declared before `provider`: members are initialized in order of declaration, and the
  // handle is built from this pointer.
  TestProvider* probe;
  zorvan_refptr<IExtensionProvider> provider;
};

// The sentinels show that an empty listing leaves the caller's array alone, and no record appears
// in the map either.
TEST_F(ProviderTest, HookListingNothingCountsZeroAndTouchesNothing) {
  MetaInfo array[2] = {{IExtensionProvider::kVideoSink, "sentinel"},
                       {IExtensionProvider::kVideoSink, "sentinel"}};
  EXPECT_EQ(enumerate(array), 0);
  EXPECT_STREQ(array[0].extensionName, "sentinel");
  EXPECT_EQ(array[0].type, IExtensionProvider::kVideoSink);
  EXPECT_TRUE(probe->contexts().empty());
}

TEST_F(ProviderTest, EnumerationCopiesEntriesAndRecordsTheirContexts) {
  // Named arrays give each text a known address. The EXPECT_EQ checks on extensionName below
  // compare pointers, so a copy with the same characters would fail where EXPECT_STREQ would pass.
  static const char kAsr[] = "ASR_EVAL";
  static const char kBeauty[] = "beauty";
  probe->offered = {{IExtensionProvider::kAudioFilter, kAsr},
                    {IExtensionProvider::kVideoPreProcessingFilter, kBeauty}};
  provider->setExtensionControl(hostControl);

  MetaInfo array[2] = {};
  ASSERT_EQ(enumerate(array), 2);
  // The texts are handed on, not duplicated.
  EXPECT_EQ(array[0].extensionName, kAsr);
  EXPECT_EQ(array[0].type, IExtensionProvider::kAudioFilter);
  EXPECT_EQ(array[1].extensionName, kBeauty);
  EXPECT_EQ(array[1].type, IExtensionProvider::kVideoPreProcessingFilter);
  // Two entries but one call: the name is asked for once per enumeration, not once per entry. The
  // second enumeration below therefore brings it to 2.
  EXPECT_EQ(probe->providerNameCalls, 1);
  // The list handed to the hook is a new one each time.
  EXPECT_EQ(probe->log, std::vector<std::string>{"OnPreRegisterExtensions(empty)"});

  ASSERT_EQ(probe->contexts().size(), 2u);
  const ExtensionContext& asr = probe->contexts().at("ASR_EVAL");
  EXPECT_EQ(asr.providerName, "Probe");
  EXPECT_EQ(asr.type, IExtensionProvider::kAudioFilter);
  EXPECT_EQ(asr.extensionName, "ASR_EVAL");
  EXPECT_EQ(asr.control, hostControl);
  EXPECT_EQ(probe->contexts().at("beauty").type, IExtensionProvider::kVideoPreProcessingFilter);

  // Again: the same count, the same records overwritten in place.
  const ExtensionContext* before = &asr;
  EXPECT_EQ(enumerate(array), 2);
  EXPECT_EQ(probe->contexts().size(), 2u);
  // Address equality matters because delegates keep pointers to these records; erasing and
  // inserting again would leave them dangling.
  EXPECT_EQ(&probe->contexts().at("ASR_EVAL"), before);
  EXPECT_EQ(before->extensionName, "ASR_EVAL");
  EXPECT_EQ(probe->providerNameCalls, 2);
}

// The array mirrors the list, duplicates included, while the map has one record per name. Both
// entries are written to the record "dup" in turn, so kAudioFilter is replaced by kAudioSink and
// the map's size stays 1.
TEST_F(ProviderTest, NameListedTwiceIsCountedTwiceAndKeptOnceWithTheLaterType) {
  probe->offered = {{IExtensionProvider::kAudioFilter, "dup"},
                    {IExtensionProvider::kAudioSink, "dup"}};
  MetaInfo array[2] = {};
  EXPECT_EQ(enumerate(array), 2);
  EXPECT_STREQ(array[0].extensionName, "dup");
  EXPECT_STREQ(array[1].extensionName, "dup");
  EXPECT_EQ(array[1].type, IExtensionProvider::kAudioSink);
  ASSERT_EQ(probe->contexts().size(), 1u);
  EXPECT_EQ(probe->contexts().at("dup").type, IExtensionProvider::kAudioSink);
}

// A null array only leaves out the copying; the count and the records come out as they would with
// an array.
TEST_F(ProviderTest, NoArrayStillGivesTheCountAndTheContexts) {
  probe->offered = {{IExtensionProvider::kAudioFilter, "ASR_EVAL"}};
  EXPECT_EQ(enumerate(nullptr), 1);
  EXPECT_EQ(probe->contexts().at("ASR_EVAL").providerName, "Probe");
}

TEST_F(ProviderTest, FilterCreatedBeforeEnumerationGetsADefaultContextFilledLater) {
  provider->setExtensionControl(hostControl);
  zorvan_refptr<IAudioFilter> filter = provider->createAudioFilter("ASR_EVAL");
  ASSERT_EQ(probe->audioDelegates.size(), 1u);
  // This is the address of the record in the provider's map, kept here to see the later
  // enumeration write through to it.
  ExtensionContext* context = probe->audioDelegates[0]->createdWith;
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->providerName, "");
  EXPECT_EQ(context->type, IExtensionProvider::kUnknownExtension);
  EXPECT_EQ(context->extensionName, "");
  // The stored control reaches a new record only at the next set or listing.
  EXPECT_EQ(context->control, nullptr);

  probe->offered = {{IExtensionProvider::kAudioFilter, "ASR_EVAL"}};
  EXPECT_EQ(enumerate(nullptr), 1);
  // The record made at creation is reused, so the delegate sees the name, type and control without
  // being told again.
  EXPECT_EQ(&probe->contexts().at("ASR_EVAL"), context);
  EXPECT_EQ(context->providerName, "Probe");
  EXPECT_EQ(context->type, IExtensionProvider::kAudioFilter);
  EXPECT_EQ(context->extensionName, "ASR_EVAL");
  EXPECT_EQ(context->control, hostControl);
}

TEST_F(ProviderTest, NewControlReachesEveryExistingContext) {
  probe->offered = {{IExtensionProvider::kAudioFilter, "a"}, {IExtensionProvider::kVideoSink, "b"}};
  // Listed before a control is set, so the two records must get theirs from setExtensionControl
  // itself.
  enumerate(nullptr);
  provider->setExtensionControl(hostControl);
  EXPECT_EQ(probe->contexts().at("a").control, hostControl);
  EXPECT_EQ(probe->contexts().at("b").control, hostControl);

  // Created between the two controls: its record starts with none although hostControl is already
  // stored, and gets otherControl together with "a" and "b" below.
  zorvan_refptr<IAudioFilter> filter = provider->createAudioFilter("c");
  EXPECT_EQ(probe->contexts().at("c").control, nullptr);

  provider->setExtensionControl(otherControl);
  for (const auto& entry : probe->contexts()) EXPECT_EQ(entry.second.control, otherControl) << entry.first;
  // Null is passed on like another control and clears the pointer in the records; it is not
  // ignored.
  provider->setExtensionControl(nullptr);
  for (const auto& entry : probe->contexts()) EXPECT_EQ(entry.second.control, nullptr) << entry.first;
}

TEST_F(ProviderTest, UnlistedNameYieldsAWorkingFilter) {
  zorvan_refptr<IAudioFilter> filter = provider->createAudioFilter("never-listed");
  ASSERT_TRUE(filter);
  EXPECT_STREQ(filter->getName(), "never-listed");
  // An arbitrary answer, set to show that the delegate's status comes back through the adapter
  // unchanged.
  probe->audioDelegates[0]->status = 3;
  EXPECT_EQ(filter->setProperty("k", "v", 1), 3);
  EXPECT_EQ(probe->audioDelegates[0]->calls,
            (std::vector<std::string>{"OnCreate", "SetProperty"}));
}

// The name selects the record, not the adapter. Each creation makes its own adapter and delegate,
// yet both delegates point to the same context, so a change to it is seen by both.
TEST_F(ProviderTest, SameNameTwiceGivesTwoAdaptersSharingOneContext) {
  zorvan_refptr<IAudioFilter> first = provider->createAudioFilter("ASR_EVAL");
  zorvan_refptr<IAudioFilter> second = provider->createAudioFilter("ASR_EVAL");
  EXPECT_NE(first.get(), second.get());
  ASSERT_EQ(probe->audioDelegates.size(), 2u);
  EXPECT_NE(probe->audioDelegates[0], probe->audioDelegates[1]);
  EXPECT_EQ(probe->audioDelegates[0]->createdWith, probe->audioDelegates[1]->createdWith);
  EXPECT_EQ(probe->contexts().size(), 1u);
}

// The name is used as a key without changing its case, so these two spellings get separate
// records.
TEST_F(ProviderTest, NamesDifferingInCaseAreDifferentExtensions) {
  zorvan_refptr<IAudioFilter> upper = provider->createAudioFilter("ASR_EVAL");
  zorvan_refptr<IAudioFilter> lower = provider->createAudioFilter("asr_eval");
  EXPECT_NE(probe->audioDelegates[0]->createdWith, probe->audioDelegates[1]->createdWith);
  EXPECT_EQ(probe->contexts().size(), 2u);
}

TEST_F(ProviderTest, HandleHoldsTheOnlyReference) {
  zorvan_refptr<IAudioFilter> filter = provider->createAudioFilter("ASR_EVAL");
  // In the hook the adapter does not yet stand at one reference, unlike when it is handed out. A
  // hook should not conclude from HasOneRef() that the adapter is already held by the caller.
  EXPECT_EQ(probe->adapterHeldInHook, std::vector<bool>{false});
  EXPECT_TRUE(filter->HasOneRef());
  EXPECT_EQ(probe->log, (std::vector<std::string>{"audio hook", "OnCreate"}));

  // Dropping the handle takes the adapter and its delegate, but the record stays in the map, ready
  // for the next adapter of that name.
  filter = nullptr;
  EXPECT_EQ(probe->log, (std::vector<std::string>{"audio hook", "OnCreate", "~delegate"}));
  EXPECT_EQ(probe->contexts().count("ASR_EVAL"), 1u);
}

// One row per kind of adapter. `create` returns a handle to the common base, which lets three
// different interface types share one table, and `hook` is the log entry expected from that kind.
struct KindCase {
  const char* kind;
  std::function<zorvan_refptr<zorvan::RefCountInterface>(IExtensionProvider&)> create;
  const char* hook;
};

// Every kind of adapter is handed out, with or without a delegate; only an
// attached delegate gets a context.
TEST_F(ProviderTest, EachKindIsCreatedAndOnlyADelegateGetsAContext) {
  const KindCase kinds[] = {
      {"audio filter", [](IExtensionProvider& p) { return zorvan_refptr<zorvan::RefCountInterface>(p.createAudioFilter("x")); }, "audio hook"},
      {"video filter", [](IExtensionProvider& p) { return zorvan_refptr<zorvan::RefCountInterface>(p.createVideoFilter("x")); }, "video hook"},
      {"video sink", [](IExtensionProvider& p) { return zorvan_refptr<zorvan::RefCountInterface>(p.createVideoSink("x")); }, "sink hook"},
  };
  for (bool attach : {false, true}) {
    for (const KindCase& k : kinds) {
      SCOPED_TRACE(testing::Message() << k.kind << (attach ? " with" : " without") << " delegate");
      // A new provider for each case, so the log and the map start empty. It is declared before
      // the adapter and thus destroyed after it, which the delegate needs to write its last log
      // entry.
      auto fresh = zorvan_refptr<RefCountedObject<TestProvider>>(new RefCountedObject<TestProvider>());
      fresh->attachAudio = fresh->attachVideo = fresh->attachSink = attach;

      zorvan_refptr<zorvan::RefCountInterface> adapter = k.create(*fresh);
      ASSERT_TRUE(adapter);
      // The conversion to the base handle must not leave a reference behind: the typed handle it
      // came from is gone by now.
      EXPECT_TRUE(adapter->HasOneRef());
      if (attach) {
        EXPECT_EQ(fresh->log, (std::vector<std::string>{k.hook, "OnCreate"}));
        ASSERT_EQ(fresh->contexts().size(), 1u);
        // The name was never enumerated, so the record exists but still has its default type.
        EXPECT_EQ(fresh->contexts().at("x").type, IExtensionProvider::kUnknownExtension);
      } else {
        EXPECT_EQ(fresh->log, std::vector<std::string>{k.hook});
        EXPECT_TRUE(fresh->contexts().empty());
      }
    }
  }
}

TEST_F(ProviderTest, CreatedVideoAdaptersForwardToTheirDelegates) {
  zorvan_refptr<IExtensionVideoFilter> filter = provider->createVideoFilter("beauty");
  zorvan_refptr<IVideoSinkBase> sink = provider->createVideoSink("preview");
  filter->setEnabled(true);
  EXPECT_TRUE(filter->isEnabled());
  VideoFrame frame;
  EXPECT_EQ(sink->onFrame(frame), zorvan::rtc::extension::kFrameProcessed);
  // The frame reaches the delegate by address; no copy is made on the way.
  EXPECT_EQ(probe->sinkDelegates[0]->frames.back(), &frame);
  EXPECT_EQ(probe->sinkDelegates[0]->createdWith, &probe->contexts().at("preview"));
  EXPECT_EQ(probe->videoDelegates[0]->createdWith, &probe->contexts().at("beauty"));
}

// The exception passes through createAudioFilter to the caller. The log has no OnCreate, which
// shows that a delegate is told of its context only after the hook has returned normally.
TEST_F(ProviderTest, HookThatThrowsLeavesNothingBehind) {
  probe->throwInAudioHook = true;
  EXPECT_THROW(provider->createAudioFilter("ASR_EVAL"), std::runtime_error);
  // The adapter went, and its delegate with it; no context was made.
  EXPECT_EQ(probe->log, (std::vector<std::string>{"audio hook", "~delegate"}));
  EXPECT_TRUE(probe->contexts().empty());
}

// Null has to be replaced before it is used as a name or key, since building a std::string from a
// null pointer is undefined behaviour. The adapter then reports "" and its record is filed under
// "".
TEST_F(ProviderTest, NullNameIsAnEmptyName) {
  zorvan_refptr<IAudioFilter> filter = provider->createAudioFilter(nullptr);
  ASSERT_TRUE(filter);
  EXPECT_STREQ(filter->getName(), "");
  EXPECT_EQ(probe->contexts().count(""), 1u);
}

}  // namespace
