#include "tools/demo_host/console.h"

#include <cstdio>

namespace demo {

void Console::event(const standin::Event& e) {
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
  if (e.key == resultKey) {
    // Each service has its own word for its answer. Recognition answers
    // each utterance with a final; the transcript is their texts joined.
    const std::string type = jsonMember(value, "type");
    if (type == "final") {
      const std::string text = jsonMember(value, "text");
      if (!text.empty()) outcome.answer += (outcome.answer.empty() ? "" : " ") + text;
      outcome.answered = true;
    } else if (type == "result" && !outcome.answered) {
      outcome.answered = true;
      outcome.answer = jsonMember(value, "score");
    }
  }
  if (endEvents.count(e.key) != 0) {
    ended = true;
    changed.notify_all();
  }
}

void Console::reportLongestCalls() {
  char text[160];
  std::snprintf(text, sizeof text,
                "demo_host: longest call into the plug-in: property %.3f ms (%s), frame %.3f ms",
                longestProperty * 1000, longestPropertyName.c_str(), longestFrame * 1000);
  line(text);
}

}  // namespace demo
