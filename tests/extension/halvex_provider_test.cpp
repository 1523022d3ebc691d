// The speech provider through the host's interfaces, on the stand-in host.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extension/extension_audio_filter.h"
#include "extension/halvex_extension_provider.h"
#include "extension/library_entry.h"
#include "extension/ref_counted_object.h"
#include "extension/status.h"
#include "halvex/halvex_extension_delegate.h"
#include "tests/support/declared_version.h"
#include "tests/support/fake_java_fixture.h"
#include "tests/support/speech_test_support.h"
#include "tools/standin_host/standin_host.h"

namespace halvex_test {
namespace {

using namespace zorvan::rtc::extension;
using zorvan::zorvan_refptr;
using zorvan::rtc::IAudioFilter;
using zorvan::rtc::IExtensionProvider;

// With these three fields start_eval answers kOk, which TwoFiltersKeepIndependentStates relies on
// to bring a filter into kEvalStarted.
constexpr char kStartEval[] = R"({"appkey":"a","displayText":"d","eof":"e"})";

// Both casts are unchecked, so the filter has to be an adapter that carries a
// HalvexExtensionDelegate; with another kind of delegate behind it the result is undefined
// behaviour. The pointer is borrowed: the delegate goes with its adapter, so keep the filter's
// handle alive while using it.
HalvexExtensionDelegate* delegateOf(IAudioFilter* filter) {
  return static_cast<HalvexExtensionDelegate*>(
      static_cast<ExtensionAudioFilter*>(filter)->GetDelegate());
}

class SpeechProvider : public FakeJavaTest {
 protected:
  // Resetting the host keeps one test's registrations out of the next, since several tests expect
  // exactly one. The reset has to spare the entries made at load time: LoadRegistersTheEntryOnce
  // reads them after this has run.
  void SetUp() override {
    FakeJavaTest::SetUp();
    standin::reset();
  }
  // Undone in reverse order, so the host is reset while the Java fixture is still set up.
  void TearDown() override {
    standin::reset();
    FakeJavaTest::TearDown();
  }

  // The provider as the host receives it from the factory.
  zorvan_refptr<IExtensionProvider> fromFactory() {
    // An ASSERT cannot be used in a function that returns a value, so a missing factory is
    // reported by the EXPECT and then turned into a null handle. Callers therefore start with
    // ASSERT_TRUE(provider).
    zorvan::rtc::ProviderFactory factory = standin::findFactory("Halvex");
    EXPECT_NE(factory, nullptr);
    if (factory == nullptr) return nullptr;
    factory();
    // The provider is picked up from what the host kept, not from the factory call. This works
    // only while the host keeps references; after setKeepProviderReferences(false) the handle
    // would be empty.
    return standin::heldProvider("Halvex");
  }
};

// No factory is called here, so the entry has to come from loading alone. The loop counts matches
// instead of stopping at the first, so that a second registration under the same name would show
// as 2.
TEST_F(SpeechProvider, LoadRegistersTheEntryOnce) {
  int halvexEntries = 0;
  for (const standin::Entry& e : standin::entries()) {
    if (e.providerName == "Halvex") {
      ++halvexEntries;
      EXPECT_EQ(e.factory, &halvexProviderFactory);
    }
  }
  EXPECT_EQ(halvexEntries, 1);
}

TEST_F(SpeechProvider, FactoryDeclaresTheVersionAndHandsOverOneProvider) {
  zorvan_refptr<IExtensionProvider> provider = fromFactory();
  ASSERT_TRUE(provider);
  EXPECT_TRUE(declaredVersionOnce());
  const auto registrations = standin::registrations();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].providerName, "Halvex");
  EXPECT_EQ(registrations[0].provider, provider.get());
  // The host's reference and ours; the factory kept none.
  EXPECT_FALSE(provider->HasOneRef());
  // Once the host lets go, the local handle must be the last one. A reference kept by the factory
  // would leave the count at two and HasOneRef() false.
  standin::releaseProviders();
  EXPECT_TRUE(provider->HasOneRef());
}

TEST_F(SpeechProvider, NoControlStillDeclaresTheVersionAndMakesNoProvider) {
  // The factory is called directly because fromFactory() expects a provider to be held afterwards.
  // The version declaration must not depend on getting a control.
  standin::setControlAvailable(false);
  halvexProviderFactory();
  EXPECT_TRUE(declaredVersionOnce());
  EXPECT_TRUE(standin::registrations().empty());
}

// A host that takes no reference: the provider dies before the factory
// returns (a reference kept by the factory shows as a leak under the leak
// checker).
TEST_F(SpeechProvider, HostThatKeepsNoReferenceLetsTheProviderGo) {
  standin::setKeepProviderReferences(false);
  halvexProviderFactory();
  // The record of the registration outlives the provider, so only the number of records is checked
  // and the recorded pointer is left alone.
  EXPECT_EQ(standin::registrations().size(), 1u);
  EXPECT_FALSE(standin::heldProvider("Halvex"));
}

TEST_F(SpeechProvider, EnumeratesOneFilterAndFillsItsContextInPlace) {
  zorvan_refptr<IExtensionProvider> provider = fromFactory();
  ASSERT_TRUE(provider);
  // A filter made before any enumeration holds the default context...
  zorvan_refptr<IAudioFilter> early = provider->createAudioFilter("ASR_EVAL");
  ExtensionContext* context = ContextOf::of(early.get());
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->type, IExtensionProvider::kUnknownExtension);
  EXPECT_EQ(context->control, nullptr);

  provider->setExtensionControl(standin::control());
  // The second round shows that enumerating again gives the same single entry; a list that piled
  // up inside the provider would give a count of 2.
  for (int round = 0; round < 2; ++round) {
    // Two slots are offered for one extension. Slot 0 must be overwritten, while slot 1 keeps its
    // "x", which shows that nothing is written past the reported count.
    IExtensionProvider::ExtensionMetaInfo infos[2] = {
        {IExtensionProvider::kVideoSink, "untouched"}, {IExtensionProvider::kVideoSink, "x"}};
    // Starts at an impossible value, so that the 1 expected below can only have been assigned.
    int count = -1;
    provider->enumerateExtensions(infos, count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(infos[0].type, IExtensionProvider::kAudioFilter);
    EXPECT_STREQ(infos[0].extensionName, "ASR_EVAL");
    EXPECT_STREQ(infos[1].extensionName, "x");
  }
  // ...which the enumeration filled in place.
  EXPECT_EQ(ContextOf::of(early.get()), context);
  EXPECT_EQ(context->providerName, "Halvex");
  EXPECT_EQ(context->type, IExtensionProvider::kAudioFilter);
  EXPECT_EQ(context->extensionName, "ASR_EVAL");
  EXPECT_EQ(context->control, standin::control());

  // Contexts are found by name, so a filter created after the enumeration gets the very record
  // that the early one holds.
  zorvan_refptr<IAudioFilter> late = provider->createAudioFilter("ASR_EVAL");
  EXPECT_EQ(ContextOf::of(late.get()), context);
  EXPECT_STREQ(late->getName(), "ASR_EVAL");
  EXPECT_EQ(late->getPreferredSampleRate(), 16000);
  EXPECT_EQ(late->getPreferredChannelNumbers(), 0);
}

TEST_F(SpeechProvider, TwoFiltersKeepIndependentStates) {
  zorvan_refptr<IExtensionProvider> provider = fromFactory();
  ASSERT_TRUE(provider);
  zorvan_refptr<IAudioFilter> first = provider->createAudioFilter("ASR_EVAL");
  zorvan_refptr<IAudioFilter> second = provider->createAudioFilter("ASR_EVAL");
  ASSERT_NE(delegateOf(first.get()), delegateOf(second.get()));

  // The sample setting moves only this filter: "8k" gives it a preferred rate of 8000, while the
  // second one stays at 16000.
  EXPECT_EQ(setProperty(*first, "start_asr", R"({"sample":"8k"})"), kOk);
  EXPECT_EQ(setProperty(*second, "start_eval", kStartEval), kOk);
  second->setEnabled(false);
  EXPECT_EQ(first->getPreferredSampleRate(), 8000);
  EXPECT_EQ(second->getPreferredSampleRate(), 16000);
  EXPECT_TRUE(first->isEnabled());
  EXPECT_FALSE(second->isEnabled());
  EXPECT_EQ(delegateOf(first.get())->CurrentState(), kAsrStarted);
  EXPECT_EQ(delegateOf(second.get())->CurrentState(), kEvalStarted);

  // Drops the calls made by the two starts, so that the comparison at the end sees audio frames
  // only.
  fake.clearCalls();
  auto in = makeFrame(160, 1);
  auto out = makeFrame(0, 0);
  EXPECT_TRUE(first->adaptAudioFrame(*in, *out));
  // A disabled filter answers false and sends nothing, hence no entry for this call in the list
  // below.
  EXPECT_FALSE(second->adaptAudioFrame(*in, *out));
  second->setEnabled(true);
  // Disabling did not end the evaluation: once enabled again, the filter sends without a new
  // start_eval. The same frame serves as input and output here.
  EXPECT_TRUE(second->adaptAudioFrame(*in, *in));
  // The length is in bytes: 160 samples of one channel at 2 bytes each make 320. The order also
  // shows that each filter sends through the call that fits its own state.
  EXPECT_EQ(fake.calls(), (std::vector<JavaCall>{sendCall("sendAsrAudioFrame", *in, 320),
                                                 sendCall("sendEvalAudioFrame", *in, 320)}));
}

// Names are matched by exact case, so the enumeration of "ASR_EVAL" leaves the record of
// "asr_eval" at its defaults. The filter must still do its whole job, since neither a provider
// name nor a control is needed for it.
TEST_F(SpeechProvider, FilterUnderAnotherNameWorksWithADefaultContext) {
  zorvan_refptr<IExtensionProvider> provider = fromFactory();
  ASSERT_TRUE(provider);
  provider->setExtensionControl(standin::control());
  int count = 0;
  IExtensionProvider::ExtensionMetaInfo info{};
  provider->enumerateExtensions(&info, count);

  zorvan_refptr<IAudioFilter> other = provider->createAudioFilter("asr_eval");
  EXPECT_STREQ(other->getName(), "asr_eval");
  ExtensionContext* context = ContextOf::of(other.get());
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->providerName, "");
  EXPECT_EQ(context->type, IExtensionProvider::kUnknownExtension);
  EXPECT_EQ(context->extensionName, "");
  EXPECT_EQ(context->control, nullptr);

  fake.clearCalls();
  EXPECT_EQ(setProperty(*other, "init_asr", R"({"appkey":"k","secret":"s"})"), kOk);
  EXPECT_EQ(setProperty(*other, "start_asr", R"({"sample":"8k"})"), kOk);
  // Property keys are case-sensitive too: this one finds no handler and leaves no trace in the
  // expected calls.
  EXPECT_EQ(setProperty(*other, "Start_asr", "{}"), kNoHandler);
  auto in = makeFrame(480, 1);
  auto out = makeFrame(0, 0);
  EXPECT_TRUE(other->adaptAudioFrame(*in, *out));
  EXPECT_EQ(setProperty(*other, "stop_asr", "{}"), kOk);
  // Stopping does not put the rate back to 16000; the last start still decides it.
  EXPECT_EQ(other->getPreferredSampleRate(), 8000);
  // The start request gave only the sample setting, so "general", "cn" and "pcm" are the defaults
  // filled in for the rest. The frame of 480 samples is sent as 960 bytes.
  EXPECT_EQ(fake.calls(),
            (std::vector<JavaCall>{initAsrCall("k", "s", kAsrEndpoint),
                                   startAsrCall("general", "cn", "pcm", "8k"),
                                   sendCall("sendAsrAudioFrame", *in, 960),
                                   javaCall("stopAsr")}));
}

TEST_F(SpeechProvider, VideoFiltersAndSinksHaveNoDelegateAndCrashOnNothing) {
  zorvan_refptr<IExtensionProvider> provider = fromFactory();
  ASSERT_TRUE(provider);
  // These go to the provider itself, before any adapter exists, and null key and value must be
  // tolerated.
  provider->setProperty("start_asr", "{}");
  provider->setProperty(nullptr, nullptr);

  // The name is the one listed for the audio filter, so a familiar name alone must not bring a
  // delegate to a video adapter.
  auto filter = provider->createVideoFilter("ASR_EVAL");
  auto sink = provider->createVideoSink("ASR_EVAL");
  ASSERT_TRUE(filter);
  ASSERT_TRUE(sink);
  EXPECT_EQ(static_cast<ExtensionVideoFilter*>(filter.get())->GetDelegate(), nullptr);
  EXPECT_EQ(static_cast<ExtensionVideoSink*>(sink.get())->GetDelegate(), nullptr);
  const char value[] = "{}";
  // Serves as a sentinel: the text is compared at the end to show that neither getProperty call
  // wrote to the buffer.
  char buf[4] = "abc";
  zorvan::rtc::IExtensionVideoFilter::ProcessMode mode{};
  bool flag = true;
  zorvan::rtc::VideoFrameData::Type type{};
  zorvan::rtc::RawPixelBuffer::Format format{};
  // Whatever they answer, nothing crashes and nothing reaches Java.
  filter->setEnabled(true);
  (void)filter->isEnabled();
  (void)filter->setProperty("start_asr", value, sizeof(value));
  (void)filter->getProperty("start_asr", buf, sizeof(buf));
  filter->getProcessMode(mode, flag);
  filter->getVideoFormatWanted(type, format);
  (void)filter->start(nullptr);
  (void)filter->stop();
  (void)filter->pendVideoFrame(nullptr);
  zorvan_refptr<zorvan::rtc::IVideoFrame> out;
  (void)filter->adaptVideoFrame(nullptr, out);
  (void)filter->onDataStreamWillStart();
  filter->onDataStreamWillStop();
  (void)sink->setProperty("start_asr", value, sizeof(value));
  (void)sink->getProperty("start_asr", buf, sizeof(buf));
  (void)sink->onDataStreamWillStart();
  sink->onDataStreamWillStop();
  zorvan::media::base::VideoFrame frame{};
  (void)sink->onFrame(frame);
  // The calls were never cleared in this test, so the empty list also covers creating the provider
  // and its own setProperty calls.
  EXPECT_EQ(fake.calls(), std::vector<JavaCall>{});
  EXPECT_STREQ(buf, "abc");
}

}  // namespace
}  // namespace halvex_test
