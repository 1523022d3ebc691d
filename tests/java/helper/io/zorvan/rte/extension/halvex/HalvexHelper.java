package io.zorvan.rte.extension.halvex;

import io.zorvan.rte.extension.halvex.test.Recorder;
import java.nio.ByteBuffer;

/**
 * The recording stand-in of the app's helper: the eight static methods the
 * library binds, each keeping its call in Recorder.
 *
 * The build makes three more helpers from this file, each with one edit
 * (tests/support/CMakeLists.txt): one without stopEval and one whose stopEval
 * takes an argument, so that the library binds none of the eight, and one
 * whose every method also fires an event on its calling thread, as a layer
 * does that reports a failure before it returns.
 */
public final class HalvexHelper {
  private HalvexHelper() {}

  private static void record(String method, Object... args) {
    Recorder.record(method, args);
  }

  public static void initAsr(String appkey, String secret, String host) {
    record("initAsr", appkey, secret, host);
  }

  public static void startAsr(String domain, String lang, String format, String sample,
      String variable, boolean punctuation, boolean postProc, String acousticSetting,
      String userId) {
    record("startAsr", domain, lang, format, sample, variable, punctuation, postProc,
        acousticSetting, userId);
  }

  public static void stopAsr() {
    record("stopAsr");
  }

  public static void sendAsrAudioFrame(ByteBuffer frame) {
    record("sendAsrAudioFrame", frame);
  }

  public static void initEval(String host) {
    record("initEval", host);
  }

  public static void startEval(String mode, String language, String appkey, String userId,
      String scoreCoefficient, String audioFormat, String displayText, String eof) {
    record("startEval", mode, language, appkey, userId, scoreCoefficient,
        audioFormat, displayText, eof);
  }

  public static void stopEval() {
    record("stopEval");
  }

  public static void sendEvalAudioFrame(ByteBuffer frame) {
    record("sendEvalAudioFrame", frame);
  }
}
