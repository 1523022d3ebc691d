package io.zorvan.rte.extension.halvex;

import io.zorvan.rte.extension.halvex.test.Recorder;
import java.nio.ByteBuffer;

/**
 * The recording helper whose stopEval takes an argument: one method of the
 * Java contract with another signature, so the library must bind none of
 * them.
 */
public final class HalvexHelper {
  private HalvexHelper() {}

  public static void initAsr(String appkey, String secret, String host) {
    Recorder.record("initAsr", appkey, secret, host);
  }

  public static void startAsr(String domain, String lang, String format, String sample,
      String variable, boolean punctuation, boolean postProc, String acousticSetting,
      String userId) {
    Recorder.record("startAsr", domain, lang, format, sample, variable, punctuation, postProc,
        acousticSetting, userId);
  }

  public static void stopAsr() {
    Recorder.record("stopAsr");
  }

  public static void sendAsrAudioFrame(ByteBuffer frame) {
    Recorder.record("sendAsrAudioFrame", frame);
  }

  public static void initEval(String host) {
    Recorder.record("initEval", host);
  }

  public static void startEval(String mode, String language, String appkey, String userId,
      String scoreCoefficient, String audioFormat, String displayText, String eof) {
    Recorder.record("startEval", mode, language, appkey, userId, scoreCoefficient,
        audioFormat, displayText, eof);
  }

  public static void stopEval(String reason) {
    Recorder.record("stopEval", reason);
  }

  public static void sendEvalAudioFrame(ByteBuffer frame) {
    Recorder.record("sendEvalAudioFrame", frame);
  }
}
