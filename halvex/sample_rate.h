// The rate a recognition start asks the host for, from its "sample" text. The
// demo host checks a WAV against it before it starts a session.
#pragma once

#include <string>

namespace zorvan {
namespace rtc {
namespace extension {

// Only the exact text "8k" asks for 8000 Hz; "8K", "8000" and anything else
// ask for 16000 Hz.
inline int sampleRateForSample(const std::string& sample) { return sample == "8k" ? 8000 : 16000; }

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
