// The "8k" rule, from the one table of cases the Java layer's and the speech
// services' copies of it are checked against too.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "halvex/halvex_extension_delegate.h"
#include "halvex/sample_rate.h"
#include "tests/support/fake_java_fixture.h"
#include "tests/support/speech_test_support.h"

namespace halvex_test {
namespace {

using namespace zorvan::rtc::extension;

class SampleRateCases : public FakeJavaTest {};

TEST_F(SampleRateCases, OnlyTheExactText8kAsksFor8000HzAlsoThroughAStart) {
  std::ifstream in(SAMPLE_RATE_CASES);
  std::stringstream text;
  text << in.rdbuf();
  rapidjson::Document cases;
  cases.Parse(text.str().c_str());
  ASSERT_TRUE(cases.IsArray()) << SAMPLE_RATE_CASES;
  ASSERT_GT(cases.Size(), 5u);
  for (const rapidjson::Value& c : cases.GetArray()) {
    const std::string sample(c[0].GetString(), c[0].GetStringLength());
    const int rate = c[1].GetInt();
    SCOPED_TRACE("\"" + sample + "\"");
    EXPECT_EQ(sampleRateForSample(sample), rate);
    // And the filter's preferred rate after a start with it, from 8000 and
    // from 16000.
    for (const char* before : {R"({"sample":"8k"})", R"({"sample":"16k"})"}) {
      HalvexExtensionDelegate d;
      ASSERT_EQ(setProperty(d, "start_asr", before), 0);
      // No case needs escaping in JSON.
      const std::string start = std::string(R"({"sample":")") + sample + "\"}";
      ASSERT_EQ(setProperty(d, "start_asr", start), 0);
      ExtensionConfig config;
      d.GetExtensionConfig(config);
      EXPECT_EQ(config.sampleRate, rate) << "after " << before;
    }
  }
}

}  // namespace
}  // namespace halvex_test
