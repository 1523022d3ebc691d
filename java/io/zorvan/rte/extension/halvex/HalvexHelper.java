package io.zorvan.rte.extension.halvex;

import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import javax.crypto.Mac;
import javax.crypto.spec.SecretKeySpec;

/**
 * The app's speech clients, called by the plug-in. Init, start and stop come
 * on the thread of the property call, frames on the host's audio thread.
 * Every method returns normally: failures become "error" events.
 *
 * Events fired (provider "Halvex", extension "ASR_EVAL"):
 *   "asr_result"   each message of the recognition service, as it sent it
 *   "eval_result"  each message of the evaluation service, as it sent it
 *   "error"        a service's error message, or {"service","message"} for a
 *                  failure of this layer (connection, send, no answer)
 *   "asr_closed", "eval_closed"  {"code","reason"}: the session is over;
 *                  exactly one per started session
 */
public final class HalvexHelper {
  private static final String END = "{\"type\":\"end\"}";

  private static volatile String asrEndpoint = "";
  private static volatile String asrAppkey = "";
  private static volatile String asrSecret = "";
  private static volatile String asrSample = "16k";
  private static volatile String evalEndpoint = "";
  private static volatile String extraOptions = "";
  private static volatile SpeechSession asr;
  private static volatile SpeechSession eval;
  private static volatile String evalEnd = END;

  private HalvexHelper() {}

  /**
   * Members of this JSON object go into the options message of every session
   * started afterwards, e.g. {"phrases": [...]} for the recognition service.
   * Not called by the plug-in: the app (or the demo host) sets it.
   */
  public static void setSessionExtras(String objectJson) {
    extraOptions = objectJson == null ? "" : objectJson;
  }

  public static void initAsr(String appkey, String secret, String host) {
    asrAppkey = appkey;
    asrSecret = secret;
    asrEndpoint = host;
  }

  public static void startAsr(String domain, String lang, String format, String sample,
      String variable, boolean punctuation, boolean postProc, String acousticSetting,
      String userId) {
    try {
      // The filter's audio rate follows the last recognition start; so does
      // what the evaluation service is told.
      asrSample = sample;
      long timestamp = System.currentTimeMillis() / 1000;
      String options = new Json.Obj()
          .put("type", "start")
          .put("appkey", asrAppkey)
          .put("timestamp", timestamp)
          .put("signature", sign(asrSecret, asrAppkey + "\n" + timestamp))
          .put("domain", domain)
          .put("lang", lang)
          .put("format", format)
          .put("sample", sample)
          .put("variable", variable)
          .put("punctuation", punctuation)
          .put("post_proc", postProc)
          .put("acoustic_setting", acousticSetting)
          .put("user_id", userId)
          .members(extraOptions)
          .toString();
      replace(asr, SpeechSession.open("asr", asrEndpoint, options), true);
    } catch (Throwable t) {
      ExtensionControl.fire("error", failure("asr", t));
    }
  }

  public static void stopAsr() {
    try {
      SpeechSession s = asr;
      asr = null;
      if (s != null) s.end(END);
    } catch (Throwable t) {
      ExtensionControl.fire("error", failure("asr", t));
    }
  }

  public static void sendAsrAudioFrame(ByteBuffer frame) {
    try {
      SpeechSession s = asr;
      if (s != null) s.sendAudio(frame);
    } catch (Throwable t) {
      // Dropping one frame beats failing the audio thread.
    }
  }

  public static void initEval(String host) {
    evalEndpoint = host;
  }

  public static void startEval(String mode, String language, String appkey, String userId,
      String scoreCoefficient, String audioFormat, String displayText, String eof) {
    try {
      String options = new Json.Obj()
          .put("type", "start")
          .put("appkey", appkey)
          .put("mode", mode)
          .put("Language", language)
          .put("userID", userId)
          .put("scoreCoefficient", scoreCoefficient)
          .put("audioFormat", audioFormat)
          .put("displayText", displayText)
          .put("eof", eof)
          .put("sampleRate", "8k".equals(asrSample) ? 8000 : 16000)
          .members(extraOptions)
          .toString();
      // The service takes its "eof" text as the end marker when there is one.
      evalEnd = eof.isEmpty() ? END : eof;
      replace(eval, SpeechSession.open("eval", evalEndpoint, options), false);
    } catch (Throwable t) {
      ExtensionControl.fire("error", failure("eval", t));
    }
  }

  public static void stopEval() {
    try {
      SpeechSession s = eval;
      eval = null;
      if (s != null) s.end(evalEnd);
    } catch (Throwable t) {
      ExtensionControl.fire("error", failure("eval", t));
    }
  }

  public static void sendEvalAudioFrame(ByteBuffer frame) {
    try {
      SpeechSession s = eval;
      if (s != null) s.sendAudio(frame);
    } catch (Throwable t) {
      // Dropping one frame beats failing the audio thread.
    }
  }

  private static void replace(SpeechSession old, SpeechSession next, boolean recognition) {
    if (recognition) {
      asr = next;
    } else {
      eval = next;
    }
    if (old != null) old.cancel("replaced by a new session");
  }

  // The secret never leaves the app: the service gets a signature of the
  // app key and the time.
  private static String sign(String secret, String text) throws Exception {
    if (secret.isEmpty()) return "";
    Mac mac = Mac.getInstance("HmacSHA256");
    mac.init(new SecretKeySpec(secret.getBytes(StandardCharsets.UTF_8), "HmacSHA256"));
    StringBuilder hex = new StringBuilder();
    for (byte b : mac.doFinal(text.getBytes(StandardCharsets.UTF_8))) {
      hex.append(String.format("%02x", b));
    }
    return hex.toString();
  }

  private static String failure(String service, Throwable t) {
    return new Json.Obj()
        .put("service", service)
        .put("message", String.valueOf(t))
        .toString();
  }
}
