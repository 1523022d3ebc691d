#include "tests/support/speech_test_support.h"

#include <atomic>
#include <sstream>
#include <thread>
#include <utility>

namespace halvex_test {

namespace {

struct Command {
  const char* key;
  const char* value;
};

// Every kind of command, the rejected ones included; the round ends in a
// running evaluation.
const Command kRound[] = {
    {"init_asr", R"({"appkey":"k","secret":"s"})"},
    {"start_asr", R"({"sample":"8k"})"},
    {"start_eval", R"({"appkey":"a","displayText":"d","eof":"e"})"},
    {"start_asr", "{}"},
    {"init_asr", "{}"},       // rejected: no credentials
    {"start_eval", "{}"},     // rejected: no required keys
    {"stop_eval", "{}"},
    {"start_asr", "[]"},
    {"stop_asr", "{}"},
    {"bogus", "{}"},          // no handler
    {"start_asr", "{"},       // does not parse
    {"init_eval", "{}"},
    {"start_eval", R"({"appkey":"","displayText":"","eof":""})"},
};

uint32_t sequenceOf(const JavaArg& buffer) {
  if (buffer.bytes.size() < 4) return UINT32_MAX;
  return uint32_t(buffer.bytes[0]) | uint32_t(buffer.bytes[1]) << 8 |
         uint32_t(buffer.bytes[2]) << 16 | uint32_t(buffer.bytes[3]) << 24;
}

}  // namespace

ConcurrentRun runConcurrently(zorvan::rtc::IAudioFilter& filter, int commandRounds,
                              int frames, int toggles) {
  ConcurrentRun run;
  std::atomic<bool> commandsDone{false};
  std::vector<bool> accepted;

  // Frames and toggles go on while the commands do, so all three overlap,
  // but never past a fixed multiple of their count: an unfair lock can keep
  // the command thread waiting for a long time on a loaded machine, and an
  // unbounded frame loop then records millions of calls.
  const int maxFrames = frames * 20;
  const int maxToggles = toggles * 20;
  std::thread frameThread([&] {
    auto frame = makeFrame(160, 1);
    for (int i = 0; i < frames || (!commandsDone.load() && i < maxFrames); ++i) {
      frame->data[0] = static_cast<int16_t>(i & 0xffff);
      frame->data[1] = static_cast<int16_t>((i >> 16) & 0xffff);
      accepted.push_back(filter.adaptAudioFrame(*frame, *frame));
      std::this_thread::yield();
    }
  });
  std::thread toggleThread([&] {
    for (int i = 0; i < toggles || (!commandsDone.load() && i < maxToggles); ++i) {
      filter.setEnabled(i % 3 != 0);
      std::this_thread::yield();
    }
    filter.setEnabled(true);
  });
  std::thread commandThread([&] {
    for (int r = 0; r < commandRounds; ++r) {
      for (const Command& c : kRound) {
        setProperty(filter, c.key, c.value);
        std::this_thread::yield();
      }
    }
    commandsDone.store(true);
  });
  commandThread.join();
  toggleThread.join();
  frameThread.join();
  run.frameAccepted = std::move(accepted);
  return run;
}

std::vector<std::string> checkRouting(const std::vector<JavaCall>& calls,
                                      const ConcurrentRun& run) {
  std::vector<std::string> faults;
  auto fault = [&](size_t index, const std::string& what) {
    std::ostringstream os;
    os << "call " << index << " (" << calls[index] << "): " << what;
    faults.push_back(os.str());
  };
  enum class Running { kNone, kAsr, kEval } running = Running::kNone;
  int64_t lastSent = -1;    // sequence number of the last frame sent
  bool sentSinceCommand = false;
  for (size_t i = 0; i < calls.size(); ++i) {
    const JavaCall& c = calls[i];
    const bool asrFrame = c.method == "sendAsrAudioFrame";
    if (asrFrame || c.method == "sendEvalAudioFrame") {
      if (c.args.size() != 1) {
        fault(i, "not one buffer");
        continue;
      }
      const uint32_t seq = sequenceOf(c.args[0]);
      if (seq >= run.frameAccepted.size()) {
        fault(i, "unknown frame");
        continue;
      }
      if (running == Running::kNone) fault(i, "sent while no session ran");
      if (running == Running::kAsr && !asrFrame) fault(i, "recognition runs");
      if (running == Running::kEval && asrFrame) fault(i, "evaluation runs");
      if (!run.frameAccepted[seq]) fault(i, "frame answered false but was sent");
      if (int64_t(seq) <= lastSent) fault(i, "frames out of order or sent twice");
      // Between two sends with no command in between the session did not
      // change, so every accepted frame of that stretch must have been sent.
      if (sentSinceCommand) {
        for (int64_t s = lastSent + 1; s < int64_t(seq); ++s) {
          if (run.frameAccepted[size_t(s)]) {
            fault(i, "accepted frame " + std::to_string(s) + " was not sent");
            break;
          }
        }
      }
      lastSent = seq;
      sentSinceCommand = true;
      continue;
    }
    sentSinceCommand = false;
    if (c.method == "startAsr") {
      running = Running::kAsr;
    } else if (c.method == "startEval") {
      running = Running::kEval;
    } else {
      running = Running::kNone;  // every init and stop ends the audio
    }
  }
  return faults;
}

}  // namespace halvex_test
