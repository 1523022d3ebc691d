// The event relay nativeFireEvent, fed by four Java strings from the fuzzer.
//
// Input: the four texts (provider, extension, key, value) separated by NUL
// bytes; missing ones are passed as null strings, which read as empty. A
// fifth field means the host has no extension control. The strings are made
// by the recording fake VM, so the relay's JNI use is checked too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <jni.h>

#include "tests/support/fake_jni.h"
#include "tools/standin_host/standin_host.h"

extern "C" JNIEXPORT void JNICALL Java_io_zorvan_rte_extension_halvex_ExtensionControl_nativeFireEvent(
    JNIEnv* env, jobject caller, jstring provider, jstring extension, jstring key,
    jstring value);

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_fire_event: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      fields.emplace_back();
    } else {
      fields.back().push_back(static_cast<char>(data[i]));
    }
  }
  const bool withControl = fields.size() <= 4;
  const size_t given = std::min<size_t>(fields.size(), 4);
  fields.resize(4);

  standin::reset();
  standin::setControlAvailable(withControl);
  halvex_test::FakeJvm vm;  // keeps every string it made: one per input
  JNIEnv* env = vm.env();
  jstring texts[4];
  for (size_t i = 0; i < 4; ++i) {
    texts[i] = i < given ? env->NewStringUTF(fields[i].c_str()) : nullptr;
  }
  const int conversions = vm.utfConversions();

  Java_io_zorvan_rte_extension_halvex_ExtensionControl_nativeFireEvent(
      env, nullptr, texts[0], texts[1], texts[2], texts[3]);

  const std::vector<standin::Event> events = standin::events();
  if (withControl) {
    check(events.size() == 1, "not exactly one event");
    const standin::Event& e = events[0];
    check(e.provider == fields[0] && e.extension == fields[1] && e.key == fields[2] &&
              e.value == fields[3],
          "event texts changed on the way");
  } else {
    check(events.empty(), "event without a control");
    check(vm.utfConversions() == conversions, "strings converted without a control");
  }
  check(vm.utfCharsOutstanding() == 0, "string chars not released");
  check(vm.misuse().empty(), "JNI misuse");
  check(!vm.exceptionPending(), "Java exception left pending");
  for (jstring text : texts) {
    if (text != nullptr) env->DeleteLocalRef(text);
  }
  check(vm.liveLocalRefs() == 0, "local reference left behind");
  return 0;
}
