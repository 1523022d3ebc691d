package io.zorvan.rte.extension.halvex;

import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.Iterator;
import java.util.concurrent.Callable;
import java.util.concurrent.atomic.AtomicReference;
import javax.crypto.Mac;
import javax.crypto.spec.SecretKeySpec;
import org.json.JSONException;
import org.json.JSONObject;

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
 *   "error"        each error message of a service, or {"service","message"}
 *                  for a session that did not end normally (connection,
 *                  limits, an early or abnormal close, no answer)
 *   "asr_closed", "eval_closed"  {"code","reason"}: the session is over;
 *                  exactly one per started session, after its "error"
 *
 * A start of a service whose last session is still open (streaming, or
 * stopped and waiting for its answer) replaces it: the old session is
 * cancelled before the new one's first step is queued, so its "*_closed"
 * comes before any event of the new one, and nothing of it after. Events of
 * the old one already on their way may still come between the start and
 * that "*_closed". So, per service, every event up to and including the
 * first "*_closed" after such a start is the old session's, every later one
 * the new session's. That "*_closed" says "replaced by a new session" (code
 * -1), or the old session's own reason when it was ending by itself. An app
 * that wants a stopped session's answer waits for its "*_closed" before it
 * starts again.
 *
 * An init of a service whose session is still fed with audio ends that
 * session (code -1, "init_asr during the session: no more audio reaches
 * it"): the plug-in routes no frames after an init, so the session could
 * only wait for its bounds. A stopped session waiting for its answer is
 * left to finish.
 */
public final class HalvexHelper {
  private static final String END = "{\"type\":\"end\"}";

  private static volatile String asrEndpoint = "";
  private static volatile String asrAppkey = "";
  private static volatile String asrSecret = "";
  private static volatile String asrSample = "16k";
  private static volatile String evalEndpoint = "";
  private static volatile String extraOptions = "";
  private static final Service ASR = new Service("asr");
  private static final Service EVAL = new Service("eval");

  static {
    // The plug-in looks this class up when it is loaded, which initialises it:
    // the call paths are loaded and compiled from here on, on a thread of
    // the layer's, not on the first call and not on the loading thread.
    try {
      SpeechSession.warmUp(new Runnable() {
        @Override
        public void run() {
          // What a start would otherwise allocate or load inside the
          // plug-in's lock: each service's ring, and the classes of the start
          // path, loaded, initialised and compiled here.
          SpeechSession.prepareRing(16000, ASR.spareRing);
          SpeechSession.prepareRing(16000, EVAL.spareRing);
          for (int i = 0; i < SpeechSession.WARM_STARTS; i++) {
            new AsrOptions("", "", "", "", "", "", "", false, false, "", "", "");
            new EvalOptions("", "", "", "", "", "", "", "", 16000, "");
          }
        }
      });
    } catch (Throwable t) {
      // Only slower first calls.
    }
  }

  private HalvexHelper() {}

  /**
   * Members of this JSON object go into the options message of every session
   * started afterwards, e.g. {"phrases": [...]} for the recognition service;
   * a member the layer sets itself keeps the layer's value. Not called by the
   * plug-in: the app (or the demo host) sets it.
   */
  public static void setSessionExtras(String objectJson) {
    extraOptions = objectJson == null ? "" : objectJson;
  }

  /**
   * Ends every running session at once, without waiting for an answer: each
   * fires its "*_closed" with code -1 and this reason, and its connection is
   * dropped, so no thread of it is left. For an app, or the demo host, that
   * gives up on its sessions or goes away; not called by the plug-in.
   */
  public static void cancelSessions(String reason) {
    String why = reason == null ? "cancelled" : reason;
    ASR.cancel(why);
    EVAL.cancel(why);
  }

  /**
   * Milliseconds of audio accepted from the plug-in and not yet gone from
   * the device as far as the layer can know (in its ring, in OkHttp's queue,
   * or in a full socket buffer), the most of the running sessions: a caller
   * that produces audio faster than real time paces itself by it. Not called
   * by the plug-in.
   */
  public static long pendingAudioMillis() {
    return Math.max(ASR.pendingAudioMillis(), EVAL.pendingAudioMillis());
  }

  public static void initAsr(String appkey, String secret, String host) {
    ASR.endFed("init_asr during the session: no more audio reaches it");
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
      ASR.start(asrEndpoint, new AsrOptions(asrAppkey, asrSecret, domain, lang, format, sample,
          variable, punctuation, postProc, acousticSetting, userId, extraOptions), sampleRate(), END);
    } catch (Throwable t) {
      // Nothing above blocks or fails but an allocation; still, never throw.
    }
  }

  public static void stopAsr() {
    ASR.stop();
  }

  public static void sendAsrAudioFrame(ByteBuffer frame) {
    ASR.send(frame);
  }

  public static void initEval(String host) {
    EVAL.endFed("init_eval during the session: no more audio reaches it");
    evalEndpoint = host;
  }

  public static void startEval(final String mode, final String language, final String appkey,
      final String userId, final String scoreCoefficient, final String audioFormat,
      final String displayText, final String eof) {
    try {
      final int rate = sampleRate();
      // The service takes its "eof" text as the end marker when there is one.
      EVAL.start(evalEndpoint, new EvalOptions(mode, language, appkey, userId, scoreCoefficient,
          audioFormat, displayText, eof, rate, extraOptions), rate, eof.isEmpty() ? END : eof);
    } catch (Throwable t) {
      // As for startAsr.
    }
  }

  public static void stopEval() {
    EVAL.stop();
  }

  public static void sendEvalAudioFrame(ByteBuffer frame) {
    EVAL.send(frame);
  }

  /**
   * One service's last session: open until it has fired its closing event
   * (it then leaves by itself), and fed with audio until it is stopped. A
   * new start cancels it before the new one's first step is posted, so its
   * closing event comes before any event of the new one, and nothing of it
   * after.
   */
  private static final class Service {
    private final String name;
    private final AtomicReference<SpeechSession> open = new AtomicReference<SpeechSession>();
    private final AtomicReference<SpeechSession> fed = new AtomicReference<SpeechSession>();
    // A finished session's ring, for the next one.
    final AtomicReference<FrameRing> spareRing = new AtomicReference<FrameRing>();

    Service(String name) {
      this.name = name;
    }

    void start(String endpoint, Callable<String> options, int rate, String endMarker) {
      fed.set(null);
      SpeechSession replaced = open.getAndSet(null);
      SpeechSession s = SpeechSession.start(name, endpoint, options, rate, endMarker, open, spareRing,
          replaced);
      fed.set(s);
    }

    void stop() {
      SpeechSession s = fed.getAndSet(null);
      if (s != null) s.end();
    }

    void cancel(String reason) {
      fed.set(null);
      SpeechSession s = open.getAndSet(null);
      if (s != null) s.cancel(reason);
    }

    // The session still fed with audio, if any, ends now; a stopped one is
    // waiting for its answer and keeps waiting.
    void endFed(String reason) {
      SpeechSession s = fed.getAndSet(null);
      if (s == null) return;
      open.compareAndSet(s, null);
      s.cancel(reason);
    }

    // [audio thread] A plain read and the session's own call: nothing else.
    void send(ByteBuffer frame) {
      SpeechSession s = fed.get();
      if (s != null) s.sendAudio(frame);
    }

    long pendingAudioMillis() {
      SpeechSession s = open.get();
      return s == null ? 0 : s.pendingAudioMillis();
    }
  }

  // The options message of a recognition session, made on the event thread.
  private static final class AsrOptions implements Callable<String> {
    private final String appkey;
    private final String secret;
    private final String domain;
    private final String lang;
    private final String format;
    private final String sample;
    private final String variable;
    private final boolean punctuation;
    private final boolean postProc;
    private final String acousticSetting;
    private final String userId;
    private final String extras;

    AsrOptions(String appkey, String secret, String domain, String lang, String format,
        String sample, String variable, boolean punctuation, boolean postProc,
        String acousticSetting, String userId, String extras) {
      this.appkey = appkey;
      this.secret = secret;
      this.domain = domain;
      this.lang = lang;
      this.format = format;
      this.sample = sample;
      this.variable = variable;
      this.punctuation = punctuation;
      this.postProc = postProc;
      this.acousticSetting = acousticSetting;
      this.userId = userId;
      this.extras = extras;
    }

    @Override
    public String call() throws Exception {
      long timestamp = System.currentTimeMillis() / 1000;
      return withExtras(new JSONObject()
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
          .put("user_id", userId), extras);
    }
  }

  // The options message of an evaluation session, made on the event thread.
  private static final class EvalOptions implements Callable<String> {
    private final String mode;
    private final String language;
    private final String appkey;
    private final String userId;
    private final String scoreCoefficient;
    private final String audioFormat;
    private final String displayText;
    private final String eof;
    private final int rate;
    private final String extras;

    EvalOptions(String mode, String language, String appkey, String userId,
        String scoreCoefficient, String audioFormat, String displayText, String eof, int rate,
        String extras) {
      this.mode = mode;
      this.language = language;
      this.appkey = appkey;
      this.userId = userId;
      this.scoreCoefficient = scoreCoefficient;
      this.audioFormat = audioFormat;
      this.displayText = displayText;
      this.eof = eof;
      this.rate = rate;
      this.extras = extras;
    }

    @Override
    public String call() throws Exception {
      return withExtras(new JSONObject()
          .put("type", "start")
          .put("appkey", appkey)
          .put("mode", mode)
          .put("Language", language)
          .put("userID", userId)
          .put("scoreCoefficient", scoreCoefficient)
          .put("audioFormat", audioFormat)
          .put("displayText", displayText)
          .put("eof", eof)
          .put("sampleRate", rate), extras);
    }
  }

  private static int sampleRate() {
    return sampleRateFor(asrSample);
  }

  // The plug-in's rule for the rate a recognition start asks the host for:
  // only the exact text "8k" is 8000 Hz.
  static int sampleRateFor(String sample) {
    return "8k".equals(sample) ? 8000 : 16000;
  }

  // The app's extras after the layer's own members, which they never replace.
  private static String withExtras(JSONObject options, String extras) throws JSONException {
    if (!extras.trim().isEmpty()) {
      JSONObject more = new JSONObject(extras);
      for (Iterator<String> keys = more.keys(); keys.hasNext();) {
        String key = keys.next();
        if (!options.has(key)) options.put(key, more.get(key));
      }
    }
    return options.toString();
  }

  // The secret never leaves the app: the service gets a signature of the
  // app key and the time.
  private static String sign(String secret, String text) throws Exception {
    if (secret.isEmpty()) return "";
    Mac mac = Mac.getInstance("HmacSHA256");
    mac.init(new SecretKeySpec(secret.getBytes(StandardCharsets.UTF_8), "HmacSHA256"));
    StringBuilder hex = new StringBuilder();
    for (byte b : mac.doFinal(text.getBytes(StandardCharsets.UTF_8))) {
      hex.append(Character.forDigit(b >> 4 & 0xF, 16)).append(Character.forDigit(b & 0xF, 16));
    }
    return hex.toString();
  }
}
