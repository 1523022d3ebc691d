/*
 * Builds the inputs for the speech filter benchmarks and opens a filter to feed them to. The frame
 * shapes and property cases are static tables built on first use, so the references handed out
 * stay valid until the program exits. registerCommands turns each property case into two
 * benchmarks, while openSpeechFilter walks through the provider calls in the order that gives the
 * delegate a filled context.
 */
#include "bench/workload.h"

#include "tools/standin_host/standin_host.h"

namespace halvex_bench {
namespace {

constexpr size_t kLargeValueBytes = 64 * 1024;

// `head` + filler + `tail`, exactly 64 KiB of JSON text. The filler is plain
// prose, so it needs no escaping.
std::string padded(const std::string& head, const std::string& tail) {
  static const std::string prose = "she sells sea shells by the sea shore ";
  std::string value = head;
  // Head and tail together must not exceed 64 KiB, since this unsigned subtraction would wrap to a
  // huge fill.
  const size_t fill = kLargeValueBytes - head.size() - tail.size();
  while (value.size() < head.size() + fill) value += prose;
  // The loop appends whole 38-byte phrases and overshoots; this cuts the excess. With a 9-byte
  // head and 2-byte tail, fill is 65525: 1725 phrases bring the value to 65559 bytes, cut to
  // 65534, and the tail makes 65536.
  value.resize(head.size() + fill);
  return value + tail;
}

}  // namespace

const std::vector<FrameShape>& frameShapes() {
  static const std::vector<FrameShape> shapes = {
      {"8k_mono_20ms", 160, 1},
      {"16k_mono_20ms", 320, 1},
      {"48k_stereo_10ms", 480, 2},
      {"48k_stereo_20ms", 960, 2},
  };
  return shapes;
}

std::unique_ptr<AudioPcmFrame> makeFrame(const FrameShape& shape) {
  auto frame = std::make_unique<AudioPcmFrame>();
  frame->hostValue1 = 1;
  frame->samplesPerChannel = shape.samplesPerChannel;
  frame->hostValue2 = 2;
  frame->channelCount = shape.channelCount;
  frame->bytesPerSample = sizeof(int16_t);
  for (size_t i = 0; i < zorvan::media::base::kMaxAudioSamples; ++i) {
    // The mask keeps the low 15 bits, so each sample fits int16_t without going negative: i = 5
    // gives 39595, stored as 6827. The whole buffer is filled, whatever the shape.
    frame->data[i] = static_cast<int16_t>((i * 7919) & 0x7fff);
  }
  return frame;
}

// The extern declaration in the header gives this const array external linkage; without it the
// name would be local to this file.
const char kStartAsrValue[] =
    R"({"domain":"general","lang":"en","format":"pcm","sample":"16k",)"
    R"("variable":"true","punctuation":true,"post_proc":true,)"
    R"("acoustic_setting":"near","user_id":"user-0042"})";

const std::vector<PropertyCase>& propertyCases() {
  // The large value goes into a text the command hands on to Java where
  // there is one; the stop commands read no key, so theirs is ignored.
  static const std::vector<PropertyCase> cases = {
      {"init_asr",
       R"({"appkey":"a1b2c3d4e5f6","secret":"0123456789abcdef0123456789abcdef"})",
       padded(R"({"appkey":"a1b2c3d4e5f6","secret":"0123456789abcdef0123456789abcdef","host":"wss://asr.speech.invalid/v1/ws?t=)",
              R"("})")},
      {"start_asr", kStartAsrValue,
       padded(R"({"domain":"general","lang":"en","format":"pcm","sample":"16k","variable":"true","punctuation":true,"post_proc":true,"acoustic_setting":"near","user_id":")",
              R"("})")},
      {"stop_asr", "{}", padded(R"({"note":")", R"("})")},
      {"init_eval", "{}",
       padded(R"({"host":"wss://eval.speech.invalid/ws/eval/?t=)", R"("})")},
      {"start_eval",
       R"({"appkey":"a1b2c3d4e5f6","displayText":"The quick brown fox jumps over the lazy dog.",)"
       R"("eof":"eof-0001","mode":"sent","audioFormat":"pcm","Language":"en",)"
       R"("userID":"user-0042","scoreCoefficient":"1.6"})",
       padded(R"({"appkey":"a1b2c3d4e5f6","displayText":")",
              R"(","eof":"eof-0001","mode":"sent","audioFormat":"pcm","Language":"en","userID":"user-0042","scoreCoefficient":"1.6"})")},
      {"stop_eval", "{}", padded(R"({"note":")", R"("})")},
  };
  return cases;
}

std::vector<std::string> registerCommands(const std::string& prefix, CommandBenchmark run) {
  std::vector<std::string> names;
  for (const PropertyCase& c : propertyCases()) {
    for (const auto* value : {&c.typical, &c.large}) {
      // Compares addresses, not text, so the suffix stays right even if both values were equal.
      names.push_back(prefix + "/" + c.key + (value == &c.typical ? "/typical" : "/64KiB"));
      benchmark::RegisterBenchmark(names.back().c_str(), run, c.key, *value)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  return names;
}

zorvan::zorvan_refptr<zorvan::rtc::IAudioFilter> openSpeechFilter() {
  zorvan::rtc::ProviderFactory factory = standin::findFactory("Halvex");
  if (factory == nullptr) return nullptr;
  // Runs the factory only when no provider is held yet, so repeated calls reuse the same one.
  if (!standin::heldProvider("Halvex")) factory();
  zorvan::zorvan_refptr<zorvan::rtc::IExtensionProvider> provider =
      standin::heldProvider("Halvex");
  if (!provider) return nullptr;
  provider->setExtensionControl(standin::control());
  zorvan::rtc::IExtensionProvider::ExtensionMetaInfo infos[8] = {};
  int count = 8;
  // Must come before createAudioFilter: it fills the "ASR_EVAL" context, control included, that
  // the delegate receives in OnCreate. Otherwise the delegate would start with a blank record.
  provider->enumerateExtensions(infos, count);
  return provider->createAudioFilter("ASR_EVAL");
}

int setProperty(zorvan::rtc::IAudioFilter& filter, const std::string& key,
                const std::string& value) {
  return filter.setProperty(key.c_str(), value.data(), static_cast<int>(value.size()));
}

}  // namespace halvex_bench
