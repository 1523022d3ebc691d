// The demo host: does what the host SDK and an app do with the plug-in, in
// order, and prints every event the host receives.
//
//   JVM with the Java layer -> plug-in loaded from Java (JNI_OnLoad runs) ->
//   the registered factory -> control, enumeration, the "ASR_EVAL" filter ->
//   init/start properties -> a WAV file as 10 ms frames from an audio thread
//   -> stop property -> the session's end event.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "extension/status.h"
#include "halvex/sample_rate.h"
#include "host/audio_frame.h"
#include "host/extension_provider.h"
#include "tools/demo_host/audio_thread.h"
#include "tools/demo_host/console.h"
#include "tools/demo_host/exit_status.h"
#include "tools/demo_host/java_vm.h"
#include "tools/demo_host/options.h"
#include "tools/demo_host/session.h"
#include "tools/demo_host/stop_signals.h"
#include "tools/demo_host/wav_file.h"
#include "tools/standin_host/standin_host.h"

namespace demo {
namespace {

using zorvan::zorvan_refptr;
using zorvan::rtc::IAudioFilter;
using zorvan::rtc::IExtensionProvider;
using zorvan::rtc::extension::kInvalidArgument;
using zorvan::rtc::extension::kNoHandler;
using zorvan::rtc::extension::kOk;

constexpr const char* kHelperClass = zorvan::rtc::extension::kJavaHelperClass;
constexpr const char* kManagerClass = "io/zorvan/rte/extension/halvex/ExtensionManager";
// Longer causes are cut on the error line; the event shows them whole.
constexpr size_t kMaxCauseBytes = 400;
// How long the way out may take after the last line, whatever the Java
// layer's threads do.
constexpr std::chrono::milliseconds kExitDeadline{800};
// Not bound by the plug-in, and optional for a custom layer.
constexpr zorvan::rtc::extension::JavaHelperMethod kCancelSessions{"cancelSessions", "(Ljava/lang/String;)V"};
constexpr zorvan::rtc::extension::JavaHelperMethod kPendingAudioMillis{"pendingAudioMillis", "()J"};

int fail(int status, const std::string& message) {
  std::fprintf(stderr, "demo_host: error: %s [exit %d]\n", message.c_str(), status);
  return status;
}

// A VM that gave up while starting would end the process with its own status.
[[noreturn]] void vmGaveUp(const std::string& error) {
  fail(kExitSetup, error);
  std::fflush(stdout);
  std::_Exit(kExitSetup);
}

const char* statusName(int status) {
  switch (status) {
    case kOk: return "ok";
    case kInvalidArgument: return "invalid argument";
    case kNoHandler: return "no handler";
    default: return "unknown";
  }
}

// A cause from an event, short enough for the error line; never cut inside
// a UTF-8 sequence.
std::string shortCause(std::string text) {
  if (text.size() <= kMaxCauseBytes) return text;
  size_t cut = kMaxCauseBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "…";
}

// [main thread] From its making until it goes, the process ends with
// `status` once the deadline has passed: a thread of the VM that is not a
// daemon, or a call that never returns, keeps no finished demo alive.
class ExitDeadline {
 public:
  ExitDeadline(int status, std::chrono::milliseconds after)
      : watcher([this, status, after] {
          std::unique_lock<std::mutex> lock(mutex);
          if (changed.wait_for(lock, after, [this] { return done; })) return;
          std::fflush(stdout);
          std::fflush(stderr);
          std::_Exit(status);
        }) {}
  ExitDeadline(const ExitDeadline&) = delete;
  ExitDeadline& operator=(const ExitDeadline&) = delete;
  ~ExitDeadline() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    changed.notify_all();
    watcher.join();
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread watcher;  // last: it uses the members above
};

class DemoHost {
 public:
  DemoHost(const Options& options, const Session& session, const WavAudio& audio,
           const Masker& masker, Console& console)
      : options(options), session(session), audio(audio), masker(masker), console(console) {}

  int run() {
    int status = setUp();
    if (status == kExitOk) status = runSession();
    tearDown(status);
    return status;
  }

 private:
  int setUp() {
    std::string error;
    // -Xrs leaves SIGINT and SIGTERM to the demo host (stop_signals.h).
    std::vector<std::string> jvmOptions{"-Xrs"};
    jvmOptions.insert(jvmOptions.end(), options.jvmOptions.begin(), options.jvmOptions.end());
    if (!vm.start(options.classPath, jvmOptions, error, vmGaveUp)) return fail(kExitSetup, error);
    std::vector<std::string> missing;
    // What the plug-in binds at load; without any one of them, every session
    // is accepted and does nothing.
    const std::vector<JavaVm::Method> helperMethods(std::begin(zorvan::rtc::extension::kJavaHelperMethods),
                                                    std::end(zorvan::rtc::extension::kJavaHelperMethods));
    if (!vm.missingStaticMethods(kHelperClass, helperMethods, missing, error)) {
      return fail(kExitSetup, "the class path holds no Java layer: " + error);
    }
    if (!missing.empty()) {
      std::string names;
      for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
      return fail(kExitSetup, std::string("the Java layer's ") + kHelperClass +
                                  " lacks the static methods the plug-in binds: " + names);
    }
    // From a Java class, as an app does: the VM binds the library to that
    // class's loader and runs JNI_OnLoad.
    if (!vm.callStatic(kManagerClass, "load", options.plugin, error)) {
      return fail(kExitSetup, "cannot load the plug-in: " + error);
    }
    console.line("demo_host: loaded " + options.plugin);
    findOptionalMethods();
    if (!session.serviceOptions.empty()) {
      bool missing = false;
      if (!vm.callStatic(kHelperClass, "setSessionExtras", session.serviceOptions, error, &missing)) {
        if (!missing) return fail(kExitSetup, error);
        console.line(std::string("demo_host: ") + kHelperClass +
                     " has no setSessionExtras(String); the service options are ignored");
      }
    }

    zorvan::rtc::ProviderFactory factory = standin::findFactory(kProvider);
    if (factory == nullptr) {
      return fail(kExitSetup, std::string("the plug-in registered no \"") + kProvider + "\" provider");
    }
    factory();
    provider = standin::heldProvider(kProvider);
    if (!provider) {
      return fail(kExitSetup, std::string("the factory handed no \"") + kProvider + "\" provider to the control");
    }
    provider->setExtensionControl(standin::control());
    int count = 0;
    provider->enumerateExtensions(nullptr, count);
    std::vector<IExtensionProvider::ExtensionMetaInfo> infos(static_cast<size_t>(std::max(count, 0)));
    provider->enumerateExtensions(infos.data(), count);
    bool offered = false;
    for (const auto& info : infos) {
      console.line(std::string("demo_host: provider ") + kProvider + " offers " +
                   (info.extensionName ? info.extensionName : "(null)") + " (type " +
                   std::to_string(info.type) + ")");
      offered = offered || (info.extensionName && std::strcmp(info.extensionName, kExtension) == 0 &&
                            info.type == IExtensionProvider::kAudioFilter);
    }
    if (!offered) return fail(kExitSetup, std::string("the provider offers no audio filter ") + kExtension);
    filter = provider->createAudioFilter(kExtension);
    if (!filter) return fail(kExitSetup, std::string("no filter ") + kExtension);
    filter->setEnabled(true);
    return kExitOk;
  }

  // The helper methods the demo host uses beyond what the plug-in binds; a
  // custom layer may lack them, and the demo goes on without.
  void findOptionalMethods() {
    std::vector<std::string> missing;
    std::string error;
    vm.missingStaticMethods(kHelperClass, {kCancelSessions}, missing, error);
    canCancel = missing.empty();
    if (!canCancel) {
      console.line(std::string("demo_host: ") + kHelperClass +
                   " has no cancelSessions(String); sessions still open when the demo host gives up end with "
                   "the process");
    }
    if (!options.fast) return;
    if (!vm.findStaticLong(kHelperClass, kPendingAudioMillis.name, pacing.pendingAudioMillis)) {
      console.line(std::string("demo_host: ") + kHelperClass +
                   " has no pendingAudioMillis(); --fast streams without waiting for the session to drain");
    }
  }

  bool apply(const PropertyCall& call, int& status) {
    // Before the call: the events it causes come while it runs.
    console.line("demo_host: set " + call.name + " " + masker.mask(call.value));
    int result = 0;
    console.propertyCalled(call.name, timedCall([&] {
      result = filter->setProperty(call.name.c_str(), call.value.data(),
                                   static_cast<int>(call.value.size()));
    }));
    if (result != kOk) {
      status = fail(kExitRejected, "property " + call.name + " rejected by the plug-in: status " +
                                       std::to_string(result) + " (" + statusName(result) + ")");
      return false;
    }
    if (call.name.rfind("start_", 0) == 0) started = true;
    return true;
  }

  // The rate the filter will ask for once started, known before anything
  // reaches the service: a recognition start sets it from its "sample", by
  // the plug-in's own rule; an evaluation keeps the filter's.
  int rateOnceStarted() {
    if (session.service == "asr") return zorvan::rtc::extension::sampleRateForSample(session.sample);
    return filter->getPreferredSampleRate();
  }

  std::string rateMismatch(int rate) const {
    return session.wav + " is at " + std::to_string(audio.sampleRate) + " Hz; the filter asks for " +
           std::to_string(rate) + " Hz";
  }

  // The last line of a stop by a signal.
  int interrupted(const char* when) {
    const int signal = console.interruptedBy();
    return fail(kExitSignalBase + signal, std::string("interrupted by ") + stopSignalName(signal) + " " + when +
                                              " the " + session.service + " session");
  }

  int runSession() {
    if (console.interruptedBy() != 0) return interrupted("before");
    const int expected = rateOnceStarted();
    if (expected != audio.sampleRate) return fail(kExitInput, rateMismatch(expected));
    int status = kExitOk;
    for (const PropertyCall& call : session.start) {
      if (!apply(call, status)) return status;
    }
    // The plug-in has the last word; a started session is stopped all the same.
    const int rate = filter->getPreferredSampleRate();
    if (rate != audio.sampleRate) {
      status = fail(kExitInput, rateMismatch(rate));
    } else {
      stream(rate);
    }
    // Not stopped: the way out cancels it.
    if (console.interruptedBy() != 0) return interrupted("during");
    int stopStatus = kExitOk;
    const bool stopped = apply(session.stop, stopStatus);
    console.reportLongestCalls();
    if (!stopped) return status != kExitOk ? status : stopStatus;
    const bool ended = console.waitForEnd(options.waitSeconds);
    if (!ended && console.interruptedBy() != 0) return interrupted("at the end of");
    if (ended) console.line("demo_host: session ended");
    return status != kExitOk ? status : outcome(ended);
  }

  void stream(int rate) {
    const double seconds = static_cast<double>(audio.samples.size()) / rate;
    char info[160];
    std::snprintf(info, sizeof info, "demo_host: streaming %.2f s at %d Hz as %d ms frames%s", seconds, rate,
                  kFrameMs, options.fast ? ", as fast as the session takes them" : ", in real time");
    console.line(info);
    pacing.fast = options.fast;
    std::thread audioThread(streamAudio, filter.get(), std::cref(audio), std::cref(pacing), std::ref(console));
    audioThread.join();
    const double sent = console.secondsPushed();
    // A stop by a signal says so on its own last line.
    if (sent + 1e-9 < seconds && console.interruptedBy() == 0) {
      std::snprintf(info, sizeof info,
                    "demo_host: the session ended after %.2f s of %.2f s of audio; streaming stopped", sent,
                    seconds);
      console.line(info);
    }
  }

  // The exit status and the last line: the cause the events named.
  int outcome(bool ended) {
    const Outcome o = console.result();
    std::string endEvents;
    for (const std::string& key : console.endEvents) endEvents += (endEvents.empty() ? "" : " or ") + key;
    char waited[64];
    std::snprintf(waited, sizeof waited, " within %g s after %s", options.waitSeconds,
                  session.stop.name.c_str());
    const std::string failed = "the " + session.service + " session failed: ";
    if (o.failed) {
      return fail(kExitServiceError,
                  failed + shortCause(o.error) + (ended ? "" : "; no " + endEvents + " came" + waited));
    }
    if (!ended) return fail(kExitNoEnd, "no " + endEvents + waited);
    const std::string closedWith = "closed with code " + o.closeCode +
                                   (o.closeReason.empty() ? "" : " (" + shortCause(o.closeReason) + ")");
    // After the final answer the layer also takes going away (1001) and a
    // close without a code (1005) as a normal end.
    const bool normalClose = o.closeCode == "1000" || o.closeCode == "1001" || o.closeCode == "1005";
    if (o.closed && !normalClose) return fail(kExitServiceError, failed + closedWith);
    if (o.closed && o.closedDuringAudio) {
      return fail(kExitServiceError, failed + closedWith + " before the audio was over");
    }
    return kExitOk;
  }

  // After the last line.
  void tearDown(int status) {
    const ExitDeadline deadline(status, kExitDeadline);
    if (started && canCancel && !console.result().closed) {
      // Given up on (--wait expired, a signal): its late events are nobody's.
      standin::setEventListener(nullptr);
      std::string error;
      vm.callStatic(kHelperClass, kCancelSessions.name, "the demo host is ending", error);
    }
    if (filter) filter->setEnabled(false);
    filter = nullptr;
    provider = nullptr;
    standin::releaseProviders();
    // Events fired while the VM winds down have nobody to go to.
    standin::setEventListener(nullptr);
    vm.destroy();
  }

  const Options& options;
  const Session& session;
  const WavAudio& audio;
  const Masker& masker;
  Console& console;
  JavaVm vm;
  zorvan_refptr<IExtensionProvider> provider;
  zorvan_refptr<IAudioFilter> filter;
  bool canCancel = false;
  bool started = false;  // a start property was accepted
  Pacing pacing;
};

int run(int argc, char** argv) {
  // First, before any thread: every thread the process starts inherits it.
  blockStopSignals();
  // Until the session's console is there, nothing needs undoing: a stop ends
  // the process at once.
  static std::atomic<Console*> current{nullptr};
  watchStopSignals([](int signal) {
    if (Console* console = current.load()) return console->interrupt(signal);
    fail(kExitSignalBase + signal, std::string("interrupted by ") + stopSignalName(signal));
    std::fflush(stdout);
    std::_Exit(kExitSignalBase + signal);
  });
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  Options options;
  std::string error;
  if (!parseOptions(argc, argv, options, error)) return fail(kExitUsage, error + "; try --help");
  if (options.help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  Session session;
  if (!buildSession(options.source, session, error)) return fail(kExitInput, error);
  // Never destroyed: a Java thread may still be firing an event while the
  // process exits.
  auto* masker = new Masker;
  masker->learn(session);

  WavAudio audio;
  if (!readWav(session.wav, audio, error)) return fail(kExitInput, error);
  if (audio.channels != 1 || audio.bitsPerSample != 16) {
    return fail(kExitInput, session.wav + " has " + std::to_string(audio.channels) + " channel(s) of " +
                                std::to_string(audio.bitsPerSample) + "-bit samples; 16-bit mono is needed");
  }
  if (audio.sampleRate <= 0 || audio.sampleRate % 100 != 0 ||
      static_cast<size_t>(audio.sampleRate / 100) > zorvan::media::base::kMaxAudioSamples) {
    return fail(kExitInput, session.wav + " has an unusable rate of " + std::to_string(audio.sampleRate) + " Hz");
  }

  auto* console = new Console(*masker, session.service + "_closed");
  console->endEvents = options.endEvents;
  if (console->endEvents.empty()) console->endEvents.insert(session.service + "_closed");
  standin::setEventListener([console](const standin::Event& e) { console->event(e); });
  current.store(console);
  DemoHost host(options, session, audio, *masker, *console);
  return host.run();
}

}  // namespace
}  // namespace demo

int main(int argc, char** argv) { return demo::run(argc, argv); }
