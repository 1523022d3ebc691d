package io.zorvan.rte.extension.halvex;

import java.nio.ByteBuffer;

/**
 * The app's speech clients, called by the plug-in. Init, start and stop come
 * on the thread of the property call, frames on the host's audio thread, both
 * with the plug-in's lock held. So every method returns at once and fires
 * nothing: it records or queues, and the layer's event thread does the rest
 * (signing, connecting, sending) and fires every event. No method ever throws
 * into the plug-in.
 *
 * The events the layer fires, the order of a replaced session's events, and
 * how a session ends (each failure with its "cause" and whether a retry can
 * help) are written once, on docs/java-layer.md ("Events" and "How a session
 * ends"); FailureTest holds that page's failure table to the causes the code
 * makes.
 */
public final class HalvexHelper {
  private static final String END = "{\"type\":\"end\"}";

  private static volatile String asrEndpoint = "";
  private static volatile String asrAppkey = "";
  private static volatile String asrSecret = "";
  private static volatile String asrSample = "16k";
  private static volatile String evalEndpoint = "";
  private static volatile String extraOptions = "";
  static final ServiceSlot ASR = new ServiceSlot("asr");
  static final ServiceSlot EVAL = new ServiceSlot("eval");

  static {
    // The plug-in looks this class up when it is loaded, which initialises it:
    // the rings and the call paths are made and compiled from here on, on a
    // thread of the layer's, not on the first call and not on the loading
    // thread.
    try {
      WarmUp.start(ASR, EVAL);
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
   * The app's network callback: every open session leaves its connection
   * at once for a new one (its audio replayed from what the service
   * confirmed) instead of waiting for the link's verdict. Each says so with
   * its "*_connection" events. Not called by the plug-in.
   */
  public static void networkChanged() {
    ASR.networkChanged();
    EVAL.networkChanged();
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

  /**
   * Frames the open sessions have taken from the plug-in, the most of the
   * two services; 0 with no session open: whether audio reaches the layer.
   * Not called by the plug-in.
   */
  public static long receivedFrames() {
    return Math.max(ASR.receivedFrames(), EVAL.receivedFrames());
  }

  /**
   * The layer's limits for the sessions started afterwards, as a JSON object
   * of numbers by name ("pingIntervalSeconds", "maxQueuedAudioSeconds", …:
   * docs/java-layer.md, "Limits"); a limit it leaves out keeps its system
   * property or default, and one out of its range is clamped into it. Null
   * or empty text clears what was set. False, and nothing changes, for text
   * that is not such an object. Not called by the plug-in.
   */
  public static boolean setLayerSettings(String objectJson) {
    return Settings.setByApp(objectJson);
  }

  // The credentials are kept first: whatever ending the fed session meets,
  // the next start has them.
  public static void initAsr(String appkey, String secret, String host) {
    asrAppkey = appkey;
    asrSecret = secret;
    asrEndpoint = host;
    ASR.endFed("init_asr during the session: no more audio reaches it");
  }

  public static void startAsr(final String domain, final String lang, final String format,
      final String sample, final String variable, final boolean punctuation, final boolean postProc,
      final String acousticSetting, final String userId) {
    try {
      // The filter's audio rate follows the last recognition start; so does
      // what the evaluation service is told.
      asrSample = sample;
      ASR.start(asrEndpoint, new SessionOptions.Asr(asrAppkey, asrSecret, domain, lang, format, sample,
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
    evalEndpoint = host;
    EVAL.endFed("init_eval during the session: no more audio reaches it");
  }

  public static void startEval(final String mode, final String language, final String appkey,
      final String userId, final String scoreCoefficient, final String audioFormat,
      final String displayText, final String eof) {
    try {
      final int rate = sampleRate();
      // The service takes its "eof" text as the end marker when there is one.
      EVAL.start(evalEndpoint, new SessionOptions.Eval(mode, language, appkey, userId, scoreCoefficient,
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

  private static int sampleRate() {
    return sampleRateFor(asrSample);
  }

  // The plug-in's rule for the rate a recognition start asks the host for:
  // only the exact text "8k" is 8000 Hz.
  static int sampleRateFor(String sample) {
    return "8k".equals(sample) ? 8000 : 16000;
  }
}
