// The Java helper class the library binds at load: its name, and its eight
// static methods with their signatures, in the order of JniClass; and the
// names events go to the host under. Programs
// that embed a VM (the demo host, the fake VM of the tests) check or offer
// the same list, so it lives here once.
#pragma once

#include <cstddef>

namespace zorvan {
namespace rtc {
namespace extension {

struct JavaHelperMethod {
  const char* name;
  const char* signature;
};

// The names the library registers under, and that every event carries,
// the Java layer's and the library's own alike.
inline constexpr char kHalvexProviderName[] = "Halvex";
inline constexpr char kAsrEvalExtensionName[] = "ASR_EVAL";

inline constexpr const char* kJavaHelperClass = "io/zorvan/rte/extension/halvex/HalvexHelper";

inline constexpr JavaHelperMethod kJavaHelperMethods[] = {
    {"initAsr", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V"},
    {"startAsr",
     "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
     "Ljava/lang/String;ZZLjava/lang/String;Ljava/lang/String;)V"},
    {"stopAsr", "()V"},
    {"sendAsrAudioFrame", "(Ljava/nio/ByteBuffer;)V"},
    {"initEval", "(Ljava/lang/String;)V"},
    {"startEval",
     "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
     "Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V"},
    {"stopEval", "()V"},
    {"sendEvalAudioFrame", "(Ljava/nio/ByteBuffer;)V"},
};

inline constexpr size_t kJavaHelperMethodCount =
    sizeof(kJavaHelperMethods) / sizeof(kJavaHelperMethods[0]);

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
