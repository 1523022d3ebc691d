// The VM unloads the plug-in when the class loader that loaded it is
// collected, while the host still holds its factory and filters and their
// audio thread is still alive; then a new loader loads it again. One
// process, one JVM, ended with DestroyJavaVM: a binary of its own, which
// links no copy of the library's code and reaches the plug-in only through
// the host's interfaces and its exported symbols.
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "extension/status.h"
#include "host/audio_frame.h"
#include "host/extension_entry.h"
#include "host/extension_provider.h"
#include "host/media_filters.h"
#include "jni/jni_exports.h"
#include "tests/support/jvm_harness.h"
#include "tools/standin_host/standin_host.h"

namespace halvex_test {
namespace {

using zorvan::zorvan_refptr;
using zorvan::media::base::AudioPcmFrame;
using zorvan::rtc::IAudioFilter;
using zorvan::rtc::IExtensionProvider;
using zorvan::rtc::extension::kOk;

// After a failure the plug-in's code may be gone: calling the host's objects
// (as their destructors would) must not follow. The message says why.
[[noreturn]] void stop(const std::string& why) {
  std::fprintf(stderr, "FATAL: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// The plug-in's exported function `name`, looked up without keeping the
// library loaded (a handle held here would keep it mapped on its own).
void* pluginSymbol(const char* name) {
  void* plugin = dlopen(JvmHarness::pluginPath(), RTLD_NOW | RTLD_NOLOAD);
  if (plugin == nullptr) return nullptr;
  void* symbol = dlsym(plugin, name);
  dlclose(plugin);
  return symbol;
}

// The loaded object that holds `address`, or empty if it lies in none.
std::string objectHolding(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

int setProperty(IAudioFilter& filter, const char* key, const std::string& value) {
  return filter.setProperty(key, value.data(), static_cast<int>(value.size()));
}

std::unique_ptr<AudioPcmFrame> makeFrame() {
  auto frame = std::make_unique<AudioPcmFrame>();
  frame->samplesPerChannel = 160;
  frame->channelCount = 1;
  frame->bytesPerSample = 2;
  for (int i = 0; i < 160; ++i) frame->data[i] = static_cast<int16_t>(i);
  return frame;
}

// The host's audio thread, stepped by the test: one frame, then a wait.
class AudioThread {
 public:
  explicit AudioThread(IAudioFilter& filter) : filter(filter), thread([this] { run(); }) {}
  ~AudioThread() {
    if (thread.joinable()) finish(false);
  }

  // One frame on the thread, waited for.
  void frame() {
    std::unique_lock<std::mutex> lock(m);
    ++asked;
    cv.notify_all();
    cv.wait(lock, [&] { return done == asked; });
  }
  // Ends the thread; with `lastFrame`, after one more frame.
  void finish(bool lastFrame) {
    if (lastFrame) frame();
    {
      std::lock_guard<std::mutex> lock(m);
      ending = true;
      cv.notify_all();
    }
    thread.join();
  }

 private:
  void run() {
    std::unique_ptr<AudioPcmFrame> in = makeFrame();
    std::unique_ptr<AudioPcmFrame> out = makeFrame();
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      cv.wait(lock, [&] { return ending || asked > done; });
      if (asked == done) return;
      lock.unlock();
      filter.adaptAudioFrame(*in, *out);
      lock.lock();
      ++done;
      cv.notify_all();
    }
  }

  IAudioFilter& filter;
  std::mutex m;
  std::condition_variable cv;
  int asked = 0;
  int done = 0;
  bool ending = false;
  std::thread thread;
};

zorvan_refptr<IAudioFilter> createFilter(const zorvan_refptr<IExtensionProvider>& provider) {
  provider->setExtensionControl(standin::control());
  IExtensionProvider::ExtensionMetaInfo infos[1] = {};
  int count = 0;
  provider->enumerateExtensions(infos, count);
  return provider->createAudioFilter("ASR_EVAL");
}

TEST(JvmUnload, TheLibraryOutlivesItsLoaderAndLoadsAgainFromANewOne) {
  JvmOptions options;
  options.loadPlugin = false;
  JvmHarness& harness = JvmHarness::start(options);
  JNIEnv* env = harness.env();
  const int javaThreadsBefore = harness.liveJavaThreads();

  // A loader that sees no HalvexHelper: loaded, unbound, holding nothing (its
  // loader least of all), and each command says so until the unload.
  ASSERT_EQ(harness.loadPluginInOwnLoader(false), "");
  ASSERT_EQ(standin::entries().size(), 1u);
  const zorvan::rtc::ProviderFactory factory = standin::findFactory("Halvex");
  ASSERT_NE(factory, nullptr);
  ASSERT_EQ(objectHolding(reinterpret_cast<void*>(factory)), JvmHarness::pluginPath());

  factory();
  zorvan_refptr<IExtensionProvider> provider = standin::heldProvider("Halvex");
  ASSERT_TRUE(provider);
  zorvan_refptr<IAudioFilter> filter = createFilter(provider);
  ASSERT_TRUE(filter);
  // True while the library is loaded: a command fires the unbound error.
  auto saysUnbound = [&] {
    standin::reset();
    EXPECT_EQ(setProperty(*filter, "start_asr", "{}"), kOk);
    const std::vector<standin::Event> events = standin::events();
    return events.size() == 1 && events[0].key == "error";
  };
  ASSERT_TRUE(saysUnbound());
  // Unbound, a frame attaches nothing.
  auto audio = std::make_unique<AudioThread>(*filter);
  audio->frame();
  ASSERT_EQ(harness.liveJavaThreads(), javaThreadsBefore);

  harness.dropOwnLoader();
  // The unload's visible trace: the cause goes with it.
  bool unloaded = false;
  for (int round = 0; round < 100 && !unloaded; ++round) {
    // Something to collect, so each round runs the collector.
    jobject garbage = harness.newJavaObject(env);
    harness.watch(garbage);
    env->DeleteLocalRef(garbage);
    harness.watchedCollected();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    unloaded = !saysUnbound();
  }
  if (!unloaded) {
    stop(std::string("the plug-in was not unloaded: its loader was ") +
         (harness.ownLoaderCollected() ? "" : "not ") + "collected");
  }
  EXPECT_TRUE(harness.ownLoaderCollected());

  // The host's factory and filter still point into a mapped library.
  const std::string holder = objectHolding(reinterpret_cast<void*>(factory));
  if (holder != JvmHarness::pluginPath()) {
    stop("after the unload the host's factory lies in " +
         (holder.empty() ? std::string("no mapping") : holder));
  }
  EXPECT_NE(pluginSymbol("JNI_OnLoad"), nullptr);

  // Unloaded: a late frame returns, and the thread leaves nothing behind.
  audio->finish(true);
  audio.reset();
  EXPECT_EQ(harness.liveJavaThreads(), javaThreadsBefore);

  // A new loader that sees the recording helper: bound again, the same
  // library, no second registration.
  ASSERT_EQ(harness.loadPluginInOwnLoader(true), "");
  EXPECT_EQ(standin::entries().size(), 1u);
  EXPECT_EQ(standin::findFactory("Halvex"), factory);
  // The natives of this class path's ExtensionControl, as an app registers
  // them when its library lives in another loader.
  void* fireEvent =
      pluginSymbol("Java_io_zorvan_rte_extension_halvex_ExtensionControl_nativeFireEvent");
  ASSERT_NE(fireEvent, nullptr);
  jclass control = env->FindClass("io/zorvan/rte/extension/halvex/ExtensionControl");
  ASSERT_NE(control, nullptr);
  JNINativeMethod natives[] = {
      {const_cast<char*>("nativeFireEvent"),
       const_cast<char*>(
           "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V"),
       fireEvent}};
  ASSERT_EQ(env->RegisterNatives(control, natives, 1), JNI_OK);
  env->DeleteLocalRef(control);

  // A whole session on the filter the host kept across the unload.
  harness.clearCalls();
  standin::reset();
  EXPECT_EQ(setProperty(*filter, "init_asr", R"({"appkey":"K","secret":"S"})"), kOk);
  EXPECT_EQ(setProperty(*filter, "start_asr", "{}"), kOk);
  audio = std::make_unique<AudioThread>(*filter);
  audio->frame();
  audio->frame();
  audio->finish(false);
  audio.reset();
  EXPECT_EQ(setProperty(*filter, "stop_asr", "{}"), kOk);
  // The first load's factory makes a provider that works as well.
  factory();
  zorvan_refptr<IExtensionProvider> second = standin::heldProvider("Halvex");
  ASSERT_TRUE(second);
  zorvan_refptr<IAudioFilter> other = createFilter(second);
  ASSERT_TRUE(other);
  EXPECT_EQ(setProperty(*other, "stop_eval", "{}"), kOk);
  EXPECT_EQ(methodNames(harness.calls()),
            (std::vector<std::string>{"initAsr", "startAsr", "sendAsrAudioFrame",
                                      "sendAsrAudioFrame", "stopAsr", "stopEval"}));
  harness.fireEventOnJavaThread("Halvex", "ASR_EVAL", "asr_result", "again");
  ASSERT_EQ(standin::events().size(), 1u);
  EXPECT_EQ(standin::events()[0].value, "again");

  filter = nullptr;
  other = nullptr;
  provider = nullptr;
  second = nullptr;
  standin::releaseProviders();

  // DestroyJavaVM waits for every attached thread: a hang means one was left.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(20));
    stop("DestroyJavaVM has not returned in 20 s: a thread was left attached to the VM");
  }).detach();
  EXPECT_EQ(harness.destroy(), JNI_OK);
}

}  // namespace
}  // namespace halvex_test
