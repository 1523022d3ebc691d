// A demo session: the property calls an app makes on the filter, in order.
#pragma once

#include <string>
#include <vector>

namespace demo {

struct PropertyCall {
  std::string name;   // one of the six properties
  std::string value;  // passed to the plug-in as it stands
};

struct Session {
  std::string service;              // "asr" or "eval"
  std::vector<PropertyCall> start;  // init (when given), then start
  PropertyCall stop;
  std::string serviceOptions;  // a JSON object for the Java layer, or empty
  std::string wav;             // the audio, or empty
  std::string sample;          // "sample" of a recognition start value, if a string
};

// What the session file and the command line give; values are JSON texts.
struct SessionSource {
  std::string file;
  std::string values[6];  // in the order of kPropertyNames; empty: not given
  std::string serviceOptions;
  std::string host;  // replaces "host" in the init value
  std::string wav;
};

extern const char* const kPropertyNames[6];

// False with `error` set unless `text` is a JSON object whose "phrases", if
// given, is a list of strings: what the Java layer reads of it.
bool checkServiceOptions(const std::string& text, std::string& error);

// The string or number member `name` of a JSON object text, as text; empty
// when there is none.
std::string jsonMember(const std::string& text, const char* name);
// True when the JSON object `text` has a member `name`, of any type.
bool hasJsonMember(const std::string& text, const char* name);

// Builds the session; false with `error` set on bad input.
bool buildSession(const SessionSource& source, Session& session, std::string& error);

// Texts shown to the user never carry a secret: in JSON, the values of
// "secret" and "appkey" become "****"; in text that is not JSON or nests too
// deep to parse, the quoted values after those keys do; and everywhere the
// known values do.
class Masker {
 public:
  void learn(const Session& session);
  std::string mask(const std::string& text) const;

 private:
  std::vector<std::string> secrets;
};

}  // namespace demo
