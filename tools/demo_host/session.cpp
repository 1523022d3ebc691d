/*
 * Builds the session to run from the command line and an optional session file, and masks secrets
 * in text. buildSession() copies the source, lets loadFile() fill the gaps, picks the service and
 * lays out its property calls in sending order. A Masker first learns the secrets in those calls,
 * and mask() then hides them in other texts. JSON parsing goes through parseShallow(), which
 * limits the nesting depth before any recursive work starts.
 */
#include "tools/demo_host/session.h"

#include <algorithm>
#include <cstring>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "halvex/json_nesting.h"
#include "tools/demo_host/input_file.h"

namespace demo {

// Three names for asr, then three for eval, each in the order init, start, stop. buildSession()
// relies on this by adding 0, 1 or 2 to a base of 0 or 3.
const char* const kPropertyNames[6] = {"init_asr",  "start_asr",  "stop_asr",
                                       "init_eval", "start_eval", "stop_eval"};

namespace {

constexpr const char* kMask = "****";
// Shorter values would mask ordinary words.
constexpr size_t kMinLiteralSecret = 4;
// The parser, a document's destructor and the secret search each recurse
// once per level, also on the small stack of the Java thread that fires an
// event. Session files, values and events are flat; texts deeper than the
// plug-in takes are not parsed at all.
constexpr size_t kMaxNesting = zorvan::rtc::extension::kMaxPropertyNesting;
// Session files are a few hundred bytes.
constexpr size_t kMaxSessionFileBytes = size_t{1} << 20;

// Parses `text` unless it nests deeper than kMaxNesting; `tooDeep` tells
// that case from a parse error.
bool parseShallow(const std::string& text, rapidjson::Document& doc, bool* tooDeep = nullptr) {
  // Measured on the raw text, because parsing first would already recurse to the full depth.
  const bool shallow = zorvan::rtc::extension::nestingWithin(text.data(), text.size(), kMaxNesting);
  if (tooDeep != nullptr) *tooDeep = !shallow;
  if (!shallow) return false;
  doc.Parse(text.c_str(), text.size());
  return !doc.HasParseError();
}

// Parses `text` as a JSON object; false with `why` saying what it is instead.
bool parseObject(const std::string& text, rapidjson::Document& doc, std::string& why) {
  bool tooDeep = false;
  if (parseShallow(text, doc, &tooDeep) && doc.IsObject()) return true;
  if (tooDeep) {
    why = "nests deeper than " + std::to_string(kMaxNesting) + " levels";
  } else {
    why = "is not a JSON object";
    // Valid JSON of another type, such as [1], has no parse error and gets the plain message. The
    // parser's closing full stop is dropped to keep the style of the other one-line errors.
    if (doc.HasParseError()) {
      std::string said = rapidjson::GetParseError_En(doc.GetParseError());
      if (!said.empty() && said.back() == '.') said.pop_back();
      why += ": " + said;
    }
  }
  return false;
}

// What the Java layer reads of the service options.
bool checkServiceOptionsValue(const rapidjson::Value& options, const std::string& where,
                              std::string& error) {
  if (!options.IsObject()) {
    error = where + " is not a JSON object";
    return false;
  }
  // The member is optional, and an empty list passes, since all_of is true for no elements.
  auto phrases = options.FindMember("phrases");
  if (phrases == options.MemberEnd()) return true;
  const rapidjson::Value& list = phrases->value;
  const bool strings = list.IsArray() && std::all_of(list.Begin(), list.End(), [](const rapidjson::Value& p) {
                         return p.IsString();
                       });
  if (!strings) error = "\"phrases\" in " + where + " is not a list of strings";
  return strings;
}

std::string compact(const rapidjson::Value& value) {
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> writer(out);
  value.Accept(writer);
  return out.GetString();
}

bool isSecretKey(const rapidjson::Value& name) {
  return std::strcmp(name.GetString(), "secret") == 0 ||
         std::strcmp(name.GetString(), "appkey") == 0;
}

// Calls `found` with every string value of a secret member, at any depth.
template <class Value, class F>
void forEachSecret(Value& value, F& found) {
  // Value is const when learn() collects secrets and mutable when mask() overwrites them. A secret
  // member that holds an object or array is searched in turn, so {"secret": {"appkey": "x"}}
  // yields "x".
  if (value.IsObject()) {
    for (auto& m : value.GetObject()) {
      if (isSecretKey(m.name) && m.value.IsString()) {
        found(m.value);
      } else {
        forEachSecret(m.value, found);
      }
    }
  } else if (value.IsArray()) {
    for (auto& v : value.GetArray()) forEachSecret(v, found);
  }
}

// For texts that are not JSON: the quoted text after "secret": or "appkey":.
// Calls `found` with the position and length of each such value.
template <class F>
void scanQuotedSecrets(const std::string& text, F found) {
  for (const char* key : {"\"secret\"", "\"appkey\""}) {
    // In the cut-off text {"secret": "abc the key is at 1, the colon at 9 and the opening quote at
    // 11, so found gets position 12 and length 3. A value without a closing quote thus runs to the
    // end of the text.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      size_t p = text.find_first_not_of(" \t\r\n", at + std::strlen(key));
      if (p == std::string::npos || text[p] != ':') continue;
      p = text.find_first_not_of(" \t\r\n", p + 1);
      if (p == std::string::npos || text[p] != '"') continue;
      size_t end = p + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      // An escape advances end by two, so a backslash as the last character puts it one past the
      // text; the min brings it back.
      found(p + 1, std::min(end, text.size()) - (p + 1));
    }
  }
}

bool loadFile(const std::string& path, SessionSource& merged, std::string& error) {
  InputFile file;
  std::string text;
  if (!file.open("session file " + path, path, kMaxSessionFileBytes, error) ||
      !file.readRest(text, error)) {
    return false;
  }
  rapidjson::Document doc;
  std::string why;
  if (!parseObject(text, doc, why)) {
    error = "session file " + path + " " + why;
    return false;
  }
  for (int i = 0; i < 6; ++i) {
    auto it = doc.FindMember(kPropertyNames[i]);
    // Only empty slots are filled, which is how command-line values take precedence. Whatever type
    // the member has, it is stored as compact JSON text.
    if (it != doc.MemberEnd() && merged.values[i].empty()) merged.values[i] = compact(it->value);
  }
  auto options = doc.FindMember("service_options");
  if (options != doc.MemberEnd()) {
    // Checked even when --service-options overrides it, so a malformed session file is reported
    // either way.
    if (!checkServiceOptionsValue(options->value, "\"service_options\" in " + path, error)) return false;
    if (merged.serviceOptions.empty()) merged.serviceOptions = compact(options->value);
  }
  auto wav = doc.FindMember("wav");
  if (wav != doc.MemberEnd() && !wav->value.IsString()) {
    error = "\"wav\" in " + path + " is not a string";
    return false;
  }
  if (wav != doc.MemberEnd() && merged.wav.empty()) {
    // Relative to the session file.
    std::string name = wav->value.GetString();
    size_t slash = path.rfind('/');
    // With the session file a/b/s.json, "x.wav" becomes "a/b/x.wav"; an absolute name is kept, as
    // is any name when the session path has no slash.
    merged.wav = name.empty() || name[0] == '/' || slash == std::string::npos
                     ? name
                     : path.substr(0, slash + 1) + name;
  }
  return true;
}

bool replaceHost(std::string& value, const std::string& host, std::string& error) {
  rapidjson::Document doc;
  if (!parseShallow(value.empty() ? "{}" : value, doc) || !doc.IsObject()) {
    error = "--host needs the init value to be a JSON object";
    return false;
  }
  // AddMember does not look for an existing name, so without the removal the object would hold two
  // hosts and a lookup could find the old one.
  doc.RemoveMember("host");
  doc.AddMember("host", rapidjson::Value(host.c_str(), doc.GetAllocator()), doc.GetAllocator());
  value = compact(doc);
  return true;
}

}  // namespace

bool checkServiceOptions(const std::string& text, std::string& error) {
  rapidjson::Document doc;
  std::string why;
  if (!parseObject(text, doc, why)) {
    error = "--service-options " + why;
    return false;
  }
  return checkServiceOptionsValue(doc, "--service-options", error);
}

// A number comes back as its JSON text, so 16000 and "16000" give the same result. An empty result
// may mean a missing member, another type, an empty string or unparsable text; hasJsonMember()
// tells whether the member exists.
std::string jsonMember(const std::string& text, const char* name) {
  rapidjson::Document doc;
  if (!parseShallow(text, doc) || !doc.IsObject()) return "";
  auto it = doc.FindMember(name);
  if (it == doc.MemberEnd()) return "";
  if (it->value.IsString()) return std::string(it->value.GetString(), it->value.GetStringLength());
  return it->value.IsNumber() ? compact(it->value) : "";
}

bool hasJsonMember(const std::string& text, const char* name) {
  rapidjson::Document doc;
  return parseShallow(text, doc) && doc.IsObject() && doc.HasMember(name);
}

bool buildSession(const SessionSource& source, Session& session, std::string& error) {
  SessionSource merged = source;
  if (!source.file.empty() && !loadFile(source.file, merged, error)) return false;

  // The start values alone choose the service; init or stop values of the other service are
  // ignored.
  const bool asr = !merged.values[1].empty();
  const bool eval = !merged.values[4].empty();
  if (asr == eval) {
    error = asr ? "a session runs one service: give start_asr or start_eval, not both"
                : "no session: give a session file, --start-asr or --start-eval";
    return false;
  }
  const int base = asr ? 0 : 3;
  session.service = asr ? "asr" : "eval";
  // Must come before the empty check below: an absent init value becomes an object holding just
  // the host, and so an init call is sent after all.
  if (!merged.host.empty() && !replaceHost(merged.values[base], merged.host, error)) return false;
  session.start.clear();
  if (!merged.values[base].empty()) session.start.push_back({kPropertyNames[base], merged.values[base]});
  session.start.push_back({kPropertyNames[base + 1], merged.values[base + 1]});
  // The stop call is always present, with an empty object when no value was given, whereas a
  // missing init value means no init call.
  session.stop = {kPropertyNames[base + 2], merged.values[base + 2].empty() ? "{}" : merged.values[base + 2]};
  session.serviceOptions = merged.serviceOptions;
  session.wav = merged.wav;
  // The start call was pushed last, so back() is that call whether or not an init call precedes
  // it.
  if (asr) session.sample = jsonMember(session.start.back().value, "sample");
  if (session.wav.empty()) {
    error = "no audio: give --wav or \"wav\" in the session file";
    return false;
  }
  return true;
}

// Adds to the secrets already known. A value that does not parse is scanned as plain text, so its
// quoted secrets are still learnt; the copies made here do not depend on the parsed document,
// which ends with each round.
void Masker::learn(const Session& session) {
  std::vector<const PropertyCall*> calls;
  for (const PropertyCall& c : session.start) calls.push_back(&c);
  calls.push_back(&session.stop);
  for (const PropertyCall* c : calls) {
    rapidjson::Document doc;
    if (parseShallow(c->value, doc)) {
      auto keep = [this](const rapidjson::Value& v) {
        secrets.emplace_back(v.GetString(), v.GetStringLength());
      };
      forEachSecret(static_cast<const rapidjson::Value&>(doc), keep);
    } else {
      scanQuotedSecrets(c->value, [&](size_t at, size_t n) { secrets.push_back(c->value.substr(at, n)); });
    }
  }
}

// Works in two passes: first by member name, then by the learnt values wherever they appear, for
// instance inside an error message. JSON objects and arrays come back in compact form, so their
// spacing may change; other text keeps its layout.
std::string Masker::mask(const std::string& text) const {
  rapidjson::Document doc;
  std::string out = text;
  if (parseShallow(text, doc) && (doc.IsObject() || doc.IsArray())) {
    auto hide = [&doc](rapidjson::Value& v) { v.SetString(kMask, doc.GetAllocator()); };
    forEachSecret(static_cast<rapidjson::Value&>(doc), hide);
    out = compact(doc);
  } else {
    std::vector<std::pair<size_t, size_t>> spans;
    scanQuotedSecrets(out, [&](size_t at, size_t n) { spans.emplace_back(at, n); });
    // Back to front, so earlier positions stay valid.
    std::sort(spans.rbegin(), spans.rend());
    for (const auto& span : spans) out.replace(span.first, span.second, kMask);
  }
  for (const std::string& s : secrets) {
    if (s.size() < kMinLiteralSecret) continue;
    // The search resumes after the inserted mask. Otherwise a secret that is itself "****" would
    // be found at the same place forever.
    for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + std::strlen(kMask))) {
      out.replace(at, s.size(), kMask);
    }
  }
  return out;
}

}  // namespace demo
