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
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "extension/status.h"
#include "host/audio_frame.h"
#include "halvex/sample_rate.h"
#include "host/extension_provider.h"
#include "tools/demo_host/java_vm.h"
#include "tools/demo_host/session.h"
#include "tools/demo_host/wav_file.h"
#include "tools/standin_host/standin_host.h"

namespace demo {
namespace {

using Clock = std::chrono::steady_clock;
using zorvan::zorvan_refptr;
using zorvan::media::base::AudioPcmFrame;
using zorvan::rtc::IAudioFilter;
using zorvan::rtc::IExtensionProvider;
using zorvan::rtc::extension::kInvalidArgument;
using zorvan::rtc::extension::kNoHandler;
using zorvan::rtc::extension::kOk;

// Exit statuses; every error line names its own.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitInput = 2;
constexpr int kExitSetup = 3;
constexpr int kExitRejected = 4;
constexpr int kExitServiceError = 5;
constexpr int kExitNoEnd = 6;

constexpr const char* kProvider = "Halvex";
constexpr const char* kExtension = "ASR_EVAL";
constexpr const char* kHelperClass = zorvan::rtc::extension::kJavaHelperClass;
constexpr const char* kManagerClass = "io/zorvan/rte/extension/halvex/ExtensionManager";
constexpr int kFrameMs = 10;
constexpr double kMaxWaitSeconds = 3600;
// Longer causes are cut on the error line; the event shows them whole.
constexpr size_t kMaxCauseBytes = 400;

const char* const kUsage =
    "usage: demo_host [options]\n"
    "  --session FILE          session file (JSON: the property values, \"service_options\", \"wav\")\n"
    "  --wav FILE              the audio: 16-bit PCM mono at the rate the filter asks for\n"
    "                          (at most 64 MiB)\n"
    "  --init-asr JSON  --start-asr JSON  --stop-asr JSON\n"
    "  --init-eval JSON --start-eval JSON --stop-eval JSON\n"
    "                          property values; they take precedence over the session file\n"
    "  --host URL              the endpoint: sets \"host\" in the init value\n"
    "  --service-options JSON  handed to the Java layer's HalvexHelper.setSessionExtras\n"
    "  --fast                  stream as fast as possible instead of in real time\n"
    "  --plugin PATH           the plug-in library (default: the one built here)\n"
    "  --class-path PATH       the Java layer's class path (default: the one built here)\n"
    "  --jvm-option OPTION     an option for the Java VM (repeatable), e.g. -Xcheck:jni\n"
    "  --end-event KEY         the event that ends the session (repeatable;\n"
    "                          default asr_closed or eval_closed)\n"
    "  --wait SECONDS          how long to wait for it after stop (0 to 3600; default 30)\n"
    "  --help                  this text\n"
    "exit status: 0 done, 1 usage, 2 bad input file, 3 set-up failed, 4 property rejected,\n"
    "             5 the session failed, 6 no end event in time\n";

// Set while this thread is inside a call into the plug-in: an event that
// arrives then was fired from inside the Java layer's helper method, while
// the plug-in holds its lock, so a host that answered it with a property
// call would have that call refused.
thread_local bool insidePlugin = false;

// Runs one call into the plug-in and returns how long it took, in seconds.
template <typename Call>
double timedCall(Call&& call) {
  insidePlugin = true;
  const Clock::time_point start = Clock::now();
  call();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  insidePlugin = false;
  return seconds;
}

struct Options {
  SessionSource source;
  bool help = false;
  bool fast = false;
  std::string plugin = DEMO_PLUGIN_PATH;
  std::string classPath = DEMO_CLASS_PATH;
  std::vector<std::string> jvmOptions;
  std::set<std::string> endEvents;
  double waitSeconds = 30;
};

// How the session ended, as its events told.
struct Outcome {
  bool failed = false;  // an "error" event came
  std::string error;    // its message
  bool closed = false;  // the service's closing event came
  std::string closeCode;
  std::string closeReason;
  bool closedDuringAudio = false;
};

// What the audio thread and the event thread share with the main thread.
class Console {
 public:
  Console(const Masker& masker, const std::string& closedKey) : masker(masker), closedKey(closedKey) {}

  // [any thread]
  void line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  // [event thread] A Java thread of the Java layer, through the plug-in.
  void event(const standin::Event& e) {
    std::string value = masker.mask(e.value);
    for (char& c : value) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    std::string origin;
    if (e.provider != kProvider || e.extension != kExtension) {
      origin = " (from " + masker.mask(e.provider) + "/" + masker.mask(e.extension) + ")";
    }
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%8.3f s] ", offsetSeconds());
    line(stamp + masker.mask(e.key) + " " + value + origin);
    if (insidePlugin) {
      line("demo_host: warning: " + masker.mask(e.key) +
           " was fired on the calling thread, inside a call into the plug-in");
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (e.key == "error" && !outcome.failed) {
      outcome.failed = true;
      outcome.error = jsonMember(value, "message");
      if (outcome.error.empty()) outcome.error = value;
      over.store(true, std::memory_order_relaxed);
    }
    if (e.key == closedKey && !outcome.closed) {
      outcome.closed = true;
      outcome.closeCode = jsonMember(value, "code");
      outcome.closeReason = jsonMember(value, "reason");
      outcome.closedDuringAudio = !audioDone.load(std::memory_order_acquire);
      over.store(true, std::memory_order_relaxed);
    }
    if (endEvents.count(e.key) != 0) {
      ended = true;
      changed.notify_all();
    }
  }

  // Audio position of the last frame pushed, plus the time since the audio
  // ended: in real time that is the wall clock since the first frame.
  double offsetSeconds() const {
    double s = framesPushed.load(std::memory_order_relaxed) * kFrameMs / 1000.0;
    if (audioDone.load(std::memory_order_acquire)) {
      s += std::chrono::duration<double>(Clock::now() - audioEnd).count();
    }
    return s;
  }

  // [any thread] An error or the closing event has come: the session takes
  // no more audio.
  bool sessionOver() const { return over.load(std::memory_order_relaxed); }
  double secondsPushed() const {
    return framesPushed.load(std::memory_order_relaxed) * kFrameMs / 1000.0;
  }

  // [audio thread]
  void framePushed(double seconds) {
    framesPushed.fetch_add(1, std::memory_order_relaxed);
    longestFrame = std::max(longestFrame, seconds);
  }
  // [main thread]
  void propertyCalled(const std::string& name, double seconds) {
    if (seconds > longestProperty) {
      longestProperty = seconds;
      longestPropertyName = name;
    }
  }
  // [main thread] After the audio thread has been joined.
  void reportLongestCalls() {
    char text[160];
    std::snprintf(text, sizeof text,
                  "demo_host: longest call into the plug-in: property %.3f ms (%s), frame %.3f ms",
                  longestProperty * 1000, longestPropertyName.c_str(), longestFrame * 1000);
    line(text);
  }
  // [audio thread]
  void audioEnded() {
    audioEnd = Clock::now();
    audioDone.store(true, std::memory_order_release);  // publishes audioEnd
  }

  // [main thread]
  bool waitForEnd(double seconds) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return ended; });
  }
  Outcome result() {
    std::lock_guard<std::mutex> lock(mutex);
    return outcome;
  }

  std::set<std::string> endEvents;

 private:
  const Masker& masker;
  const std::string closedKey;
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  Outcome outcome;
  std::atomic<bool> over{false};  // relaxed: the flag guards no other data
  std::atomic<long> framesPushed{0};
  double longestFrame = 0;  // audio thread until joined
  double longestProperty = 0;
  std::string longestPropertyName;
  std::atomic<bool> audioDone{false};
  Clock::time_point audioEnd;
};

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

bool parseOptions(int argc, char** argv, Options& options, std::string& error) {
  const char* const propertyFlags[6] = {"--init-asr",  "--start-asr",  "--stop-asr",
                                        "--init-eval", "--start-eval", "--stop-eval"};
  const std::set<std::string> valueFlags = {
      "--session", "--wav", "--host", "--service-options", "--plugin", "--class-path",
      "--jvm-option", "--end-event", "--wait", propertyFlags[0], propertyFlags[1],
      propertyFlags[2], propertyFlags[3], propertyFlags[4], propertyFlags[5]};
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag.size() < 2 || flag[0] != '-') {
      error = "unexpected argument " + flag;
      return false;
    }
    std::string value;
    bool inlineValue = false;
    if (size_t eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      inlineValue = true;
    }
    if (flag == "--fast" || flag == "--help" || flag == "-h") {
      if (inlineValue) {
        error = flag + " takes no value";
        return false;
      }
      (flag == "--fast" ? options.fast : options.help) = true;
      continue;
    }
    if (valueFlags.count(flag) == 0) {
      error = "unknown option " + flag;
      return false;
    }
    if (!inlineValue) {
      if (i + 1 >= argc) {
        error = flag + " needs a value";
        return false;
      }
      value = argv[++i];
    }
    if (flag == "--session") {
      options.source.file = value;
    } else if (flag == "--wav") {
      options.source.wav = value;
    } else if (flag == "--host") {
      options.source.host = value;
    } else if (flag == "--service-options") {
      if (!checkServiceOptions(value, error)) return false;
      options.source.serviceOptions = value;
    } else if (flag == "--plugin") {
      options.plugin = value;
    } else if (flag == "--class-path") {
      options.classPath = value;
    } else if (flag == "--jvm-option") {
      options.jvmOptions.push_back(value);
    } else if (flag == "--end-event") {
      options.endEvents.insert(value);
    } else if (flag == "--wait") {
      char* end = nullptr;
      const double seconds = std::strtod(value.c_str(), &end);
      // Also false for NaN.
      if (value.empty() || *end != '\0' || !(seconds >= 0 && seconds <= kMaxWaitSeconds)) {
        error = "--wait needs a number of seconds from 0 to " +
                std::to_string(static_cast<int>(kMaxWaitSeconds));
        return false;
      }
      options.waitSeconds = seconds;
    } else {
      for (int p = 0; p < 6; ++p) {
        if (flag == propertyFlags[p]) options.source.values[p] = value;
      }
    }
  }
  return true;
}

// [audio thread] The host's audio thread: 10 ms frames through the filter,
// until the audio is over or the session has ended.
void streamAudio(IAudioFilter* filter, const WavAudio& audio, bool fast, Console& console) {
  const size_t perFrame = static_cast<size_t>(audio.sampleRate / 100);
  static thread_local AudioPcmFrame in;
  static thread_local AudioPcmFrame out;
  const Clock::time_point start = Clock::now();
  for (size_t at = 0, n = 0; at < audio.samples.size(); at += perFrame, ++n) {
    if (!fast) std::this_thread::sleep_until(start + std::chrono::milliseconds(kFrameMs * n));
    if (console.sessionOver()) break;
    const size_t count = std::min(perFrame, audio.samples.size() - at);
    std::fill(std::copy_n(audio.samples.begin() + static_cast<long>(at), count, in.data),
              in.data + perFrame, int16_t{0});  // the last frame is padded with silence
    in.samplesPerChannel = perFrame;
    in.channelCount = 1;
    in.bytesPerSample = 2;
    console.framePushed(timedCall([&] { filter->adaptAudioFrame(in, out); }));
  }
  console.audioEnded();
  // A thread the plug-in attached to the VM is detached by it when it exits.
}

class DemoHost {
 public:
  DemoHost(const Options& options, const Session& session, const WavAudio& audio,
           const Masker& masker, Console& console)
      : options(options), session(session), audio(audio), masker(masker), console(console) {}

  int run() {
    int status = setUp();
    if (status == kExitOk) status = runSession();
    tearDown();
    return status;
  }

 private:
  int setUp() {
    std::string error;
    if (!vm.start(options.classPath, options.jvmOptions, error, vmGaveUp)) return fail(kExitSetup, error);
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

  int runSession() {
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
    int stopStatus = kExitOk;
    const bool stopped = apply(session.stop, stopStatus);
    console.reportLongestCalls();
    if (!stopped) return status != kExitOk ? status : stopStatus;
    const bool ended = console.waitForEnd(options.waitSeconds);
    if (ended) console.line("demo_host: session ended");
    return status != kExitOk ? status : outcome(ended);
  }

  void stream(int rate) {
    const double seconds = static_cast<double>(audio.samples.size()) / rate;
    char info[160];
    std::snprintf(info, sizeof info, "demo_host: streaming %.2f s at %d Hz as %d ms frames%s", seconds, rate,
                  kFrameMs, options.fast ? ", as fast as possible" : ", in real time");
    console.line(info);
    std::thread audioThread(streamAudio, filter.get(), std::cref(audio), options.fast, std::ref(console));
    audioThread.join();
    const double sent = console.secondsPushed();
    if (sent + 1e-9 < seconds) {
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
    if (o.closed && o.closeCode != "1000") return fail(kExitServiceError, failed + closedWith);
    if (o.closed && o.closedDuringAudio) {
      return fail(kExitServiceError, failed + closedWith + " before the audio was over");
    }
    return kExitOk;
  }

  void tearDown() {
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
};

int run(int argc, char** argv) {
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
  DemoHost host(options, session, audio, *masker, *console);
  return host.run();
}

}  // namespace
}  // namespace demo

int main(int argc, char** argv) { return demo::run(argc, argv); }
