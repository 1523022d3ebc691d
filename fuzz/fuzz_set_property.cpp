// Property calls on an "ASR_EVAL" filter made through the speech provider,
// as an app drives it through the host: any key, any value bytes, any size.
//
// Input: one or more commands separated by a line "\n--\n". A command is the
// key up to its first NUL and the value after it (no NUL: the value is empty,
// size 0). Each value goes in a buffer of exactly its size, without a NUL
// after it, and the key in one of exactly its length and NUL, so a read past
// either is caught. After each command one 10 ms
// frame passes the filter, so started sessions send audio.
//
// The Java side is the recording fake VM: every call the proxies make is
// checked against the JNI rules, and no reference may be left behind.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <jni.h>

#include "extension/status.h"
#include "host/extension_entry.h"
#include "tests/support/fake_jni.h"
#include "tools/standin_host/standin_host.h"

namespace {

using zorvan::zorvan_refptr;
using zorvan::media::base::AudioPcmFrame;
using zorvan::rtc::IAudioFilter;
using zorvan::rtc::IExtensionProvider;
using zorvan::rtc::extension::kInvalidArgument;
using zorvan::rtc::extension::kNoHandler;
using zorvan::rtc::extension::kOk;

// The provider, made once as the host makes it.
zorvan_refptr<IExtensionProvider>& provider() {
  static zorvan_refptr<IExtensionProvider>* const instance = [] {
    zorvan::rtc::ProviderFactory factory = standin::findFactory("Halvex");
    if (factory == nullptr) std::abort();
    factory();
    return new zorvan_refptr<IExtensionProvider>(standin::heldProvider("Halvex"));
  }();
  return *instance;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_set_property: %s\n", what);
    std::abort();
  }
}

void runCommand(IAudioFilter& filter, const uint8_t* data, size_t size) {
  const auto* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const size_t keySize = nul != nullptr ? static_cast<size_t>(nul - data) : size;
  const size_t valueSize = nul != nullptr ? size - keySize - 1 : 0;
  // Both in buffers of exactly their size (the key with its NUL), so a read
  // past either is caught.
  std::unique_ptr<char[]> key(new char[keySize + 1]);
  std::memcpy(key.get(), data, keySize);
  key[keySize] = '\0';
  std::unique_ptr<uint8_t[]> value(new uint8_t[valueSize]);
  if (valueSize != 0) std::memcpy(value.get(), nul + 1, valueSize);

  const int status = filter.setProperty(key.get(), value.get(), static_cast<int>(valueSize));
  check(status == kOk || status == kInvalidArgument || status == kNoHandler,
        "status outside 0, -2, -20");
  const int rate = filter.getPreferredSampleRate();
  check(rate == 16000 || rate == 8000, "preferred sample rate outside 8000, 16000");

  AudioPcmFrame in{};
  in.samplesPerChannel = 480;
  in.channelCount = 1;
  in.bytesPerSample = 2;
  AudioPcmFrame out{};
  filter.adaptAudioFrame(in, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IExtensionProvider* hostProvider = provider().get();
  check(hostProvider != nullptr, "no provider");
  // A fresh VM for every input, loaded and unloaded as a VM does it: the fake
  // keeps every object it made, and what one input leaves must not hide a
  // leak of the next.
  halvex_test::FakeJvm jvm;
  JNI_OnLoad(jvm.vm(), nullptr);
  {
    zorvan_refptr<IAudioFilter> filter = hostProvider->createAudioFilter("ASR_EVAL");
    check(static_cast<bool>(filter), "no filter");
    static const char kSeparator[] = "\n--\n";
    const size_t separator = sizeof(kSeparator) - 1;
    const uint8_t* end = data + size;
    const uint8_t* begin = data;
    for (;;) {
      const void* next = memmem(begin, static_cast<size_t>(end - begin), kSeparator, separator);
      const uint8_t* stop = next != nullptr ? static_cast<const uint8_t*>(next) : end;
      runCommand(*filter, begin, static_cast<size_t>(stop - begin));
      if (next == nullptr) break;
      begin = stop + separator;
    }
  }
  check(jvm.misuse().empty(), "JNI misuse");
  check(jvm.counts().liveLocalRefs == 0, "local reference left behind");
  check(jvm.counts().utfCharsOutstanding == 0, "string chars not released");
  check(!jvm.counts().exceptionPending, "Java exception left pending");
  JNI_OnUnload(jvm.vm(), nullptr);
  check(jvm.counts().liveGlobalRefs == 0, "global reference left after unload");
  return 0;
}
