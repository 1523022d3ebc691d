package io.zorvan.rte.extension.halvex;

import io.zorvan.rte.extension.halvex.test.Recorder;
import java.nio.ByteBuffer;

/**
 * A helper that calls back: each of the eight methods records its call like
 * the recording helper, then fires an event through nativeFireEvent on its
 * own calling thread (provider "Halvex", extension "ASR_EVAL", the method's
 * name as key, an empty value), as a Java layer does that reports a failure
 * before it returns. The host's handler of that event runs inside the
 * library's call into Java.
 */
public final class HalvexHelper {
  private HalvexHelper() {}

  private static void callBack(String method) {
    ExtensionControl.nativeFireEvent("Halvex", "ASR_EVAL", method, "");
  }

  public static void initAsr(String appkey, String secret, String host) {
    Recorder.record("initAsr", appkey, secret, host);
    callBack("initAsr");
  }

  public static void startAsr(String domain, String lang, String format, String sample,
      String variable, boolean punctuation, boolean postProc, String acousticSetting,
      String userId) {
    Recorder.record("startAsr", domain, lang, format, sample, variable, punctuation, postProc,
        acousticSetting, userId);
    callBack("startAsr");
  }

  public static void stopAsr() {
    Recorder.record("stopAsr");
    callBack("stopAsr");
  }

  public static void sendAsrAudioFrame(ByteBuffer frame) {
    Recorder.record("sendAsrAudioFrame", frame);
    callBack("sendAsrAudioFrame");
  }

  public static void initEval(String host) {
    Recorder.record("initEval", host);
    callBack("initEval");
  }

  public static void startEval(String mode, String language, String appkey, String userId,
      String scoreCoefficient, String audioFormat, String displayText, String eof) {
    Recorder.record("startEval", mode, language, appkey, userId, scoreCoefficient,
        audioFormat, displayText, eof);
    callBack("startEval");
  }

  public static void stopEval() {
    Recorder.record("stopEval");
    callBack("stopEval");
  }

  public static void sendEvalAudioFrame(ByteBuffer frame) {
    Recorder.record("sendEvalAudioFrame", frame);
    callBack("sendEvalAudioFrame");
  }
}
