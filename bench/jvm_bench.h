// What the JVM benchmark files share: the one VM of the process, with the
// plug-in loaded and bound to the benchmarks' no-op helper, and the steps
// that feed it frames.
#pragma once

#include <jni.h>

#include <cstddef>

#include <benchmark/benchmark.h>

#include "bench/jvm_host.h"
#include "bench/workload.h"
#include "host/media_filters.h"
#include "host/ref_count.h"

namespace halvex_bench {

// [VM thread] Started before any benchmark runs.
extern JvmHost jvm;

// [VM thread] One frame the way the plug-in hands it over: a new direct
// buffer over its bytes, the static call, the exception check, the local
// reference deleted.
void callWithFrame(JNIEnv* env, jclass helper, jmethodID method, AudioPcmFrame& frame,
                   size_t bytes);

// [VM thread] The speech filter in recognition streaming ("start_asr"
// applied); null after SkipWithError when the plug-in refuses.
zorvan::zorvan_refptr<zorvan::rtc::IAudioFilter> streamingFilter(benchmark::State& state);

}  // namespace halvex_bench
