// The one state a failed load ends in, checked the same way on the fake VM
// and in a real JVM: nothing the load made is kept, no operation reaches
// Java, and each command (never a frame) fires one "error" event through
// the host's event relay naming the cause.
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>
#include <thread>
#include <vector>

#include "jni/halvex_jni_helper.h"
#include "jni/jni_helper.h"
#include "tests/jni/proxy_cases.h"
#include "tools/standin_host/standin_host.h"

namespace halvex_test {

// What runEveryOperation's commands name, in its order; its two frames
// fire nothing.
inline std::vector<std::string> everyOperationsCommands() {
  return {"asr", "asr", "asr", "eval", "eval", "eval"};
}

// The events `events` holds are the unbound library's errors, one for each
// of `services`, in order, each saying `says`.
inline void expectUnboundErrors(const std::vector<standin::Event>& events,
                                const std::vector<std::string>& services, const std::string& says) {
  ASSERT_EQ(events.size(), services.size());
  for (size_t i = 0; i < events.size(); ++i) {
    const standin::Event& e = events[i];
    SCOPED_TRACE(e.value);
    EXPECT_EQ(e.provider, "Halvex");
    EXPECT_EQ(e.extension, "ASR_EVAL");
    EXPECT_EQ(e.key, "error");
    rapidjson::Document value;
    value.Parse(e.value.c_str());
    ASSERT_FALSE(value.HasParseError());
    ASSERT_TRUE(value.IsObject());
    ASSERT_EQ(value.MemberCount(), 3u);
    ASSERT_TRUE(value["service"].IsString() && value["message"].IsString() && value["cause"].IsString());
    EXPECT_EQ(value["service"].GetString(), services[i]);
    EXPECT_STREQ(value["cause"].GetString(), "unbound");
    const std::string message = value["message"].GetString();
    EXPECT_NE(message.find(says), std::string::npos);
    EXPECT_EQ(message.find('\n'), std::string::npos);
  }
}

// Nothing the load made is held; every operation, on the loading thread and
// on a new native thread, reaches no Java and fires its one error per
// command. `calls` reads the Java calls made so far.
template <typename Calls>
void expectUnbound(Proxies& proxies, const std::string& says, Calls calls) {
  using zorvan::extension::AndroidContextHelper;
  using zorvan::extension::JniHelper;
  using zorvan::rtc::extension::HalvexJniHelper;
  EXPECT_EQ(JniHelper::getJniHelper(), nullptr);
  EXPECT_EQ(HalvexJniHelper::getJniClass(), nullptr);
  EXPECT_EQ(AndroidContextHelper::getContext(), nullptr);
  const size_t before = calls().size();
  standin::reset();
  runEveryOperation(proxies);
  std::thread audio([&] { runEveryOperation(proxies); });
  audio.join();
  EXPECT_EQ(calls().size(), before);
  std::vector<std::string> services = everyOperationsCommands();
  const std::vector<std::string> once = services;
  services.insert(services.end(), once.begin(), once.end());
  expectUnboundErrors(standin::events(), services, says);
  standin::reset();
}

}  // namespace halvex_test
