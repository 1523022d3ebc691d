// The rate a recognition start asks the host for, from its "sample" text. The
// demo host checks a WAV against it before it starts a session.
#pragma once

#include <string>

namespace zorvan {
namespace rtc {
namespace extension {

// [any thread] Only the exact text "8k" asks for 8000 Hz; "8K", "8000" and
// anything else ask for 16000 Hz. The Java layer and the speech services keep
// the same rule; tests/halvex/sample_rate_cases.json checks all three.
inline int sampleRateForSample(const std::string& sample) { return sample == "8k" ? 8000 : 16000; }

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
