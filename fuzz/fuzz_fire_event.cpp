// The event relay nativeFireEvent, fed by four Java strings from the fuzzer.
//
// Input: the four texts (provider, extension, key, value) separated by NUL
// bytes; missing ones are passed as null strings, which read as empty. A
// fifth field means the host has no extension control. The strings are made
// by the recording fake VM from the fields as modified UTF-8, so any UTF-16
// can be written (C0 80 for U+0000, ED A0 80 for a lone surrogate), and the
// relay's JNI use is checked too. The host must receive the standard UTF-8
// of each string, with U+FFFD for unpaired surrogates and U+0000.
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

#include "jni/jni_exports.h"
#include "tests/support/fake_jni.h"
#include "tests/support/java_call.h"
#include "tools/standin_host/standin_host.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_fire_event: %s\n", what);
    std::abort();
  }
}

// What the host must receive for a string, worked out from its UTF-16.
std::string hostText(JNIEnv* env, jstring text) {
  if (text == nullptr) return "";
  std::u16string units(static_cast<size_t>(env->GetStringLength(text)), u'\0');
  env->GetStringRegion(text, 0, static_cast<jsize>(units.size()),
                       reinterpret_cast<jchar*>(&units[0]));
  const std::string utf8 = halvex_test::utf8FromUtf16(units.data(), units.size());
  std::string out;
  for (char c : utf8) out += c == '\0' ? std::string("\xEF\xBF\xBD") : std::string(1, c);
  return out;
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
  std::string expected[4];
  for (size_t i = 0; i < 4; ++i) expected[i] = hostText(env, texts[i]);
  const int reads = vm.counts().stringReads;

  Java_io_zorvan_rte_extension_halvex_ExtensionControl_nativeFireEvent(
      env, nullptr, texts[0], texts[1], texts[2], texts[3]);

  const std::vector<standin::Event> events = standin::events();
  if (withControl) {
    check(events.size() == 1, "not exactly one event");
    const standin::Event& e = events[0];
    check(e.provider == expected[0] && e.extension == expected[1] && e.key == expected[2] &&
              e.value == expected[3],
          "event texts are not the strings' standard UTF-8");
  } else {
    check(events.empty(), "event without a control");
    check(vm.counts().stringReads == reads, "strings read without a control");
  }
  check(vm.counts().utfConversions == 0, "modified UTF-8 asked of the VM");
  check(vm.misuse().empty(), "JNI misuse");
  check(!vm.counts().exceptionPending, "Java exception left pending");
  for (jstring text : texts) {
    if (text != nullptr) env->DeleteLocalRef(text);
  }
  check(vm.counts().liveLocalRefs == 0, "local reference left behind");
  return 0;
}
