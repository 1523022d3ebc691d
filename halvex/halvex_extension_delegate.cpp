#include "halvex/halvex_extension_delegate.h"

#include <cstring>

#include <rapidjson/memorystream.h>

#include "extension/audio_frame_extent.h"
#include "extension/status.h"
#include "halvex/json_nesting.h"
#include "halvex/sample_rate.h"

namespace zorvan {
namespace rtc {
namespace extension {

namespace {

// The host names are deployment settings, baked in at build time.
constexpr char kDefaultAsrEndpoint[] = "wss://" HALVEX_ASR_HOST "/v1/ws?";
constexpr char kDefaultEvalEndpoint[] = "wss://" HALVEX_EVAL_HOST "/ws/eval/";

// The first member of a root object named exactly `name`, or null.
const rapidjson::Value* findMember(const rapidjson::Document& doc, const char* name) {
  if (!doc.IsObject()) return nullptr;
  const size_t length = std::strlen(name);
  for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m) {
    if (m->name.GetStringLength() == length &&
        std::memcmp(m->name.GetString(), name, length) == 0) {
      return &m->value;
    }
  }
  return nullptr;
}

// Parses the property text. One UTF-8 byte-order mark may open it; the
// reader is given a plain stream, as the sized parse would skip each byte of
// a mark on its own and so accept a broken one.
bool parseValue(const char* text, size_t length, rapidjson::Document& doc) {
  static constexpr char kBom[] = "\xEF\xBB\xBF";
  constexpr size_t kBomLength = sizeof(kBom) - 1;
  if (length >= kBomLength && std::memcmp(text, kBom, kBomLength) == 0) {
    text += kBomLength;
    length -= kBomLength;
  }
  // The parser recurses once per level: deep input must not reach it.
  if (!nestingWithin(text, length, kMaxPropertyNesting)) return false;
  rapidjson::MemoryStream stream(text, length);
  doc.ParseStream(stream);
  return !doc.HasParseError();
}

}  // namespace

HalvexExtensionDelegate::HalvexExtensionDelegate()
    : asrSocket(new HalvexAsrWebSocketAndroid),
      evalSocket(new HalvexEvalWebSocketAndroid) {
  // The table lives in this delegate, so no handler outlives `this`.
  propertyFuncs["init_asr"] = [this](const rapidjson::Document& doc) {
    return init_asr_b(doc);
  };
  propertyFuncs["start_asr"] = [this](const rapidjson::Document& doc) {
    return start_asr_b(doc);
  };
  propertyFuncs["stop_asr"] = [this](const rapidjson::Document&) { return stop_asr_b(); };
  propertyFuncs["init_eval"] = [this](const rapidjson::Document& doc) {
    return init_eval_b(doc);
  };
  propertyFuncs["start_eval"] = [this](const rapidjson::Document& doc) {
    return start_eval_b(doc);
  };
  propertyFuncs["stop_eval"] = [this](const rapidjson::Document&) { return stop_eval_b(); };
}

HalvexExtensionDelegate::~HalvexExtensionDelegate() {
  // Recognition proxy first, then evaluation; the mutex and the table follow
  // as members and base.
  asrSocket.reset();
  evalSocket.reset();
}

void HalvexExtensionDelegate::OnCreate(ExtensionContext* context) {
  this->context = context;
}

void HalvexExtensionDelegate::OnDestroy() {}
void HalvexExtensionDelegate::OnStart() {}
void HalvexExtensionDelegate::OnStop() {}

void HalvexExtensionDelegate::SetEnabled(bool enabled) { this->enabled.store(enabled); }

bool HalvexExtensionDelegate::IsEnabled() const { return enabled.load(); }

int HalvexExtensionDelegate::SetProperty(const char* key, const void* buf,
                                         size_t buf_size) {
  // A call back from inside this delegate's own call into Java.
  if (mutex.heldByThisThread()) return kInvalidArgument;
  std::lock_guard<OwnedMutex> lock(mutex);
  if (key == nullptr || buf == nullptr || buf_size == 0) return kInvalidArgument;
  // The text ends at its first NUL and never runs past buf_size.
  const char* text = static_cast<const char*>(buf);
  const void* nul = std::memchr(text, '\0', buf_size);
  const size_t length =
      nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text) : buf_size;
  rapidjson::Document doc;
  if (!parseValue(text, length, doc)) return kInvalidArgument;
  return ProcessPropertyFunc(std::string(key), doc);
}

int HalvexExtensionDelegate::GetProperty(const char*, void*, size_t) {
  if (mutex.heldByThisThread()) return kInvalidArgument;
  std::lock_guard<OwnedMutex> lock(mutex);
  return kOk;
}

bool HalvexExtensionDelegate::ProcessFrame(AudioPcmFrame& frame) {
  if (mutex.heldByThisThread()) return false;
  std::lock_guard<OwnedMutex> lock(mutex);
  if (!IsEnabled()) return false;
  // The adapter copied the header unchanged, so sentBytes covers only what
  // it copied into this frame.
  if (state == kAsrStarted) {
    send_asr(frame.data, 0, sentBytes(frame));
  } else if (state == kEvalStarted) {
    send_eval(frame.data, 0, sentBytes(frame));
  }
  return true;
}

void HalvexExtensionDelegate::GetExtensionConfig(ExtensionConfig& config) {
  config.sampleRate = sampleRate.load();
  config.processMode = IExtensionVideoFilter::kSync;
  config.processModeFlag = true;
  config.videoFrameType = VideoFrameData::kRawPixels;
  config.pixelFormat = RawPixelBuffer::kI420;
}

SpeechState HalvexExtensionDelegate::CurrentState() {
  std::lock_guard<OwnedMutex> lock(mutex);
  return state;
}

// Recognition.

int HalvexExtensionDelegate::init_asr(const char* appkey, const char* secret,
                                      const char* host) {
  asr().init(appkey, secret, host);
  state = kAsrInitialized;
  return kOk;
}

void HalvexExtensionDelegate::start_asr(const char* domain, const char* lang,
                                        const char* format, const char* sample,
                                        const char* variable, bool punctuation,
                                        bool post_proc, const char* acoustic_setting,
                                        const char* user_id) {
  asr().start(domain, lang, format, sample, variable, punctuation, post_proc,
              acoustic_setting, user_id);
  state = kAsrStarted;
}

int HalvexExtensionDelegate::stop_asr_b() {
  asr().stop();
  state = kAsrStopped;
  return kOk;
}

int HalvexExtensionDelegate::init_asr_b(const rapidjson::Document& doc) {
  std::string appkey;
  std::string secret;
  std::string host = kDefaultAsrEndpoint;
  getStringValue(doc, "appkey", appkey);
  getStringValue(doc, "secret", secret);
  getStringValue(doc, "host", host);
  if (appkey.empty() || secret.empty()) return kInvalidArgument;
  return init_asr(appkey.c_str(), secret.c_str(), host.c_str());
}

int HalvexExtensionDelegate::start_asr_b(const rapidjson::Document& doc) {
  std::string domain = "general";
  std::string lang = "cn";
  std::string format = "pcm";
  std::string sample = "16k";
  getStringValue(doc, "domain", domain);
  getStringValue(doc, "lang", lang);
  getStringValue(doc, "format", format);
  getStringValue(doc, "sample", sample);
  // Before the proxy is called, on every start.
  sampleRate.store(sampleRateForSample(sample));
  std::string variable = "true";  // a string, not a JSON boolean
  bool punctuation = true;
  bool post_proc = true;
  std::string acoustic_setting = "near";
  std::string user_id = "userid-001";
  getStringValue(doc, "variable", variable);
  getBoolValue(doc, "punctuation", punctuation);
  getBoolValue(doc, "post_proc", post_proc);
  getStringValue(doc, "acoustic_setting", acoustic_setting);
  getStringValue(doc, "user_id", user_id);
  start_asr(domain.c_str(), lang.c_str(), format.c_str(), sample.c_str(),
            variable.c_str(), punctuation, post_proc, acoustic_setting.c_str(),
            user_id.c_str());
  return kOk;
}

// Evaluation.

int HalvexExtensionDelegate::init_eval(const char* host) {
  eval().init(host);
  state = kEvalInitialized;
  return kOk;
}

int HalvexExtensionDelegate::start_eval(const char* mode, const char* displayText,
                                        const char* appkey, const char* audioFormat,
                                        const char* eof, const char* scoreCoefficient,
                                        const char* userID, const char* unused,
                                        const char* language) {
  eval().start(mode, displayText, appkey, audioFormat, eof, scoreCoefficient, userID, unused,
               language);
  state = kEvalStarted;
  return kOk;
}

int HalvexExtensionDelegate::stop_eval_b() {
  eval().stop();
  state = kEvalStopped;
  return kOk;
}

int HalvexExtensionDelegate::init_eval_b(const rapidjson::Document& doc) {
  std::string host = kDefaultEvalEndpoint;
  getStringValue(doc, "host", host);
  return init_eval(host.c_str());
}

int HalvexExtensionDelegate::start_eval_b(const rapidjson::Document& doc) {
  // Required keys first; an empty string counts as present.
  std::string appkey;
  std::string displayText;
  std::string eof;
  if (!getStringValue(doc, "appkey", appkey)) return kInvalidArgument;
  if (!getStringValue(doc, "displayText", displayText)) return kInvalidArgument;
  if (!getStringValue(doc, "eof", eof)) return kInvalidArgument;
  std::string mode = "sent";
  std::string audioFormat = "pcm";
  std::string language;
  std::string userID = "userid-001";
  std::string scoreCoefficient = "1.6";
  getStringValue(doc, "mode", mode);
  getStringValue(doc, "audioFormat", audioFormat);
  getStringValue(doc, "Language", language);
  getStringValue(doc, "userID", userID);
  getStringValue(doc, "scoreCoefficient", scoreCoefficient);
  return start_eval(mode.c_str(), displayText.c_str(), appkey.c_str(),
                    audioFormat.c_str(), eof.c_str(), scoreCoefficient.c_str(),
                    userID.c_str(), "", language.c_str());
}

// Audio.

void HalvexExtensionDelegate::send_asr(short* data, int offset, int length) {
  // The concrete proxy's send: no indirect call on every frame.
  asrSocket->send(data, offset, length);
}

void HalvexExtensionDelegate::send_eval(short* data, int offset, int length) {
  evalSocket->send(data, offset, length);
}

// Key readers.

bool HalvexExtensionDelegate::getStringValue(const rapidjson::Document& doc,
                                             const char* name, std::string& out) {
  const rapidjson::Value* value = findMember(doc, name);
  if (value == nullptr || !value->IsString()) return false;
  out = value->GetString();  // an escaped NUL ends the text
  return true;
}

bool HalvexExtensionDelegate::getBoolValue(const rapidjson::Document& doc,
                                           const char* name, bool& out) {
  const rapidjson::Value* value = findMember(doc, name);
  if (value == nullptr || !value->IsBool()) return false;
  out = value->GetBool();
  return true;
}

}  // namespace extension
}  // namespace rtc
}  // namespace zorvan
