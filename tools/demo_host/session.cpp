#include "tools/demo_host/session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace demo {

const char* const kPropertyNames[6] = {"init_asr",  "start_asr",  "stop_asr",
                                       "init_eval", "start_eval", "stop_eval"};

namespace {

constexpr const char* kMask = "****";
// Shorter values would mask ordinary words.
constexpr size_t kMinLiteralSecret = 4;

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
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      size_t p = text.find_first_not_of(" \t\r\n", at + std::strlen(key));
      if (p == std::string::npos || text[p] != ':') continue;
      p = text.find_first_not_of(" \t\r\n", p + 1);
      if (p == std::string::npos || text[p] != '"') continue;
      size_t end = p + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      found(p + 1, std::min(end, text.size()) - (p + 1));
    }
  }
}

bool loadFile(const std::string& path, SessionSource& merged, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot open session file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) {
    error = "session file " + path + " is not a JSON object" +
            (doc.HasParseError() ? std::string(": ") + rapidjson::GetParseError_En(doc.GetParseError())
                                 : std::string());
    return false;
  }
  for (int i = 0; i < 6; ++i) {
    auto it = doc.FindMember(kPropertyNames[i]);
    if (it != doc.MemberEnd() && merged.values[i].empty()) merged.values[i] = compact(it->value);
  }
  auto options = doc.FindMember("service_options");
  if (options != doc.MemberEnd()) {
    if (!options->value.IsObject()) {
      error = "\"service_options\" in " + path + " is not a JSON object";
      return false;
    }
    if (merged.serviceOptions.empty()) merged.serviceOptions = compact(options->value);
  }
  auto wav = doc.FindMember("wav");
  if (wav != doc.MemberEnd() && wav->value.IsString() && merged.wav.empty()) {
    // Relative to the session file.
    std::string name = wav->value.GetString();
    size_t slash = path.rfind('/');
    merged.wav = name.empty() || name[0] == '/' || slash == std::string::npos
                     ? name
                     : path.substr(0, slash + 1) + name;
  }
  return true;
}

bool replaceHost(std::string& value, const std::string& host, std::string& error) {
  rapidjson::Document doc;
  doc.Parse(value.empty() ? "{}" : value.c_str());
  if (doc.HasParseError() || !doc.IsObject()) {
    error = "--host needs the init value to be a JSON object";
    return false;
  }
  doc.RemoveMember("host");
  doc.AddMember("host", rapidjson::Value(host.c_str(), doc.GetAllocator()), doc.GetAllocator());
  value = compact(doc);
  return true;
}

}  // namespace

bool buildSession(const SessionSource& source, Session& session, std::string& error) {
  SessionSource merged = source;
  if (!source.file.empty() && !loadFile(source.file, merged, error)) return false;

  const bool asr = !merged.values[1].empty();
  const bool eval = !merged.values[4].empty();
  if (asr == eval) {
    error = asr ? "a session runs one service: give start_asr or start_eval, not both"
                : "no session: give a session file, --start-asr or --start-eval";
    return false;
  }
  const int base = asr ? 0 : 3;
  session.service = asr ? "asr" : "eval";
  if (!merged.host.empty() && !replaceHost(merged.values[base], merged.host, error)) return false;
  session.start.clear();
  if (!merged.values[base].empty()) session.start.push_back({kPropertyNames[base], merged.values[base]});
  session.start.push_back({kPropertyNames[base + 1], merged.values[base + 1]});
  session.stop = {kPropertyNames[base + 2], merged.values[base + 2].empty() ? "{}" : merged.values[base + 2]};
  session.serviceOptions = merged.serviceOptions;
  session.wav = merged.wav;
  if (session.wav.empty()) {
    error = "no audio: give --wav or \"wav\" in the session file";
    return false;
  }
  return true;
}

void Masker::learn(const Session& session) {
  std::vector<const PropertyCall*> calls;
  for (const PropertyCall& c : session.start) calls.push_back(&c);
  calls.push_back(&session.stop);
  for (const PropertyCall* c : calls) {
    rapidjson::Document doc;
    doc.Parse(c->value.c_str(), c->value.size());
    if (!doc.HasParseError()) {
      auto keep = [this](const rapidjson::Value& v) {
        secrets.emplace_back(v.GetString(), v.GetStringLength());
      };
      forEachSecret(static_cast<const rapidjson::Value&>(doc), keep);
    } else {
      scanQuotedSecrets(c->value, [&](size_t at, size_t n) { secrets.push_back(c->value.substr(at, n)); });
    }
  }
}

std::string Masker::mask(const std::string& text) const {
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  std::string out = text;
  if (!doc.HasParseError() && (doc.IsObject() || doc.IsArray())) {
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
    for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + std::strlen(kMask))) {
      out.replace(at, s.size(), kMask);
    }
  }
  return out;
}

}  // namespace demo
