package io.zorvan.rte.extension.halvex;

import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.Callable;
import javax.crypto.Mac;
import javax.crypto.spec.SecretKeySpec;

/**
 * The app's speech clients, called by the plug-in. Init, start and stop come
 * on the thread of the property call, frames on the host's audio thread, both
 * with the plug-in's lock held. So every method returns at once and fires
 * nothing: it records or queues, and the layer's event thread does the rest
 * (signing, connecting, sending) and fires every event. No method ever throws
 * into the plug-in.
 *
 * Events fired (provider "Halvex", extension "ASR_EVAL"):
 *   "asr_result"   each message of the recognition service, as it sent it
 *   "eval_result"  each message of the evaluation service, as it sent it
 *   "error"        a service's error message, or {"service","message"} for a
 *                  session that did not end normally (connection, limits,
 *                  an early or abnormal close, no answer)
 *   "asr_closed", "eval_closed"  {"code","reason"}: the session is over;
 *                  exactly one per started session, after its "error"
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

  static {
    // The plug-in looks this class up when it is loaded, which initialises it:
    // the event thread starts and the call paths are loaded here, not on the
    // first call.
    try {
      SpeechSession.warmUp();
    } catch (Throwable t) {
      // Only slower first calls.
    }
  }

  private HalvexHelper() {}

  /**
   * Members of this JSON object go into the options message of every session
   * started afterwards, e.g. {"phrases": [...]} for the recognition service.
   * Not called by the plug-in: the app (or the demo host) sets it.
   */
  public static void setSessionExtras(String objectJson) {
    extraOptions = objectJson == null ? "" : objectJson;
  }

  /**
   * Ends every running session at once, without waiting for an answer: each
   * fires its "*_closed" with code -1 and this reason. For an app, or the
   * demo host, that gives up on its sessions or goes away; not called by the
   * plug-in.
   */
  public static void cancelSessions(String reason) {
    String why = reason == null ? "cancelled" : reason;
    SpeechSession a = asr;
    SpeechSession e = eval;
    asr = null;
    eval = null;
    if (a != null) a.cancel(why);
    if (e != null) e.cancel(why);
  }

  /**
   * Milliseconds of audio accepted from the plug-in and not yet sent, the
   * most of the running sessions: a caller that produces audio faster than
   * real time paces itself by it. Not called by the plug-in.
   */
  public static long pendingAudioMillis() {
    long most = 0;
    SpeechSession a = asr;
    SpeechSession e = eval;
    if (a != null) most = Math.max(most, a.pendingAudioMillis());
    if (e != null) most = Math.max(most, e.pendingAudioMillis());
    return most;
  }

  public static void initAsr(String appkey, String secret, String host) {
    asrAppkey = appkey;
    asrSecret = secret;
    asrEndpoint = host;
  }

  public static void startAsr(final String domain, final String lang, final String format,
      final String sample, final String variable, final boolean punctuation, final boolean postProc,
      final String acousticSetting, final String userId) {
    try {
      // The filter's audio rate follows the last recognition start; so does
      // what the evaluation service is told.
      asrSample = sample;
      final String appkey = asrAppkey;
      final String secret = asrSecret;
      final String extras = extraOptions;
      Callable<String> options = new Callable<String>() {
        @Override
        public String call() throws Exception {
          long timestamp = System.currentTimeMillis() / 1000;
          return new Json.Obj()
              .put("type", "start")
              .put("appkey", appkey)
              .put("timestamp", timestamp)
              .put("signature", sign(secret, appkey + "\n" + timestamp))
              .put("domain", domain)
              .put("lang", lang)
              .put("format", format)
              .put("sample", sample)
              .put("variable", variable)
              .put("punctuation", punctuation)
              .put("post_proc", postProc)
              .put("acoustic_setting", acousticSetting)
              .put("user_id", userId)
              .members(extras)
              .toString();
        }
      };
      SpeechSession old = asr;
      asr = SpeechSession.start("asr", asrEndpoint, options, sampleRate());
      if (old != null) old.cancel("replaced by a new session");
    } catch (Throwable t) {
      // Nothing above blocks or fails but an allocation; still, never throw.
    }
  }

  public static void stopAsr() {
    SpeechSession s = asr;
    asr = null;
    if (s != null) s.end(END);
  }

  public static void sendAsrAudioFrame(ByteBuffer frame) {
    SpeechSession s = asr;
    if (s != null) s.sendAudio(frame);
  }

  public static void initEval(String host) {
    evalEndpoint = host;
  }

  public static void startEval(String mode, String language, String appkey, String userId,
      String scoreCoefficient, String audioFormat, String displayText, String eof) {
    try {
      final String text = new Json.Obj()
          .put("type", "start")
          .put("appkey", appkey)
          .put("mode", mode)
          .put("Language", language)
          .put("userID", userId)
          .put("scoreCoefficient", scoreCoefficient)
          .put("audioFormat", audioFormat)
          .put("displayText", displayText)
          .put("eof", eof)
          .put("sampleRate", sampleRate())
          .members(extraOptions)
          .toString();
      // The service takes its "eof" text as the end marker when there is one.
      evalEnd = eof.isEmpty() ? END : eof;
      SpeechSession old = eval;
      eval = SpeechSession.start("eval", evalEndpoint, new Callable<String>() {
        @Override
        public String call() {
          return text;
        }
      }, sampleRate());
      if (old != null) old.cancel("replaced by a new session");
    } catch (Throwable t) {
      // As for startAsr.
    }
  }

  public static void stopEval() {
    SpeechSession s = eval;
    eval = null;
    if (s != null) s.end(evalEnd);
  }

  public static void sendEvalAudioFrame(ByteBuffer frame) {
    SpeechSession s = eval;
    if (s != null) s.sendAudio(frame);
  }

  private static int sampleRate() {
    return "8k".equals(asrSample) ? 8000 : 16000;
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
}
