package io.zorvan.rte.extension.halvex;

import java.nio.ByteBuffer;
import java.util.concurrent.locks.LockSupport;

/**
 * A custom layer as the demo host may meet it: the eight methods the plug-in
 * binds and nothing else (no cancelSessions, no pendingAudioMillis), and a
 * recognition session whose thread is no daemon and never ends, so only the
 * demo host's own exit deadline ends a process that gave up on it. Ahead of
 * the reference layer on the class path, it hides that layer's helper.
 */
public final class HalvexHelper {
  private HalvexHelper() {}

  public static void initAsr(String appkey, String secret, String host) {}

  public static void startAsr(String domain, String lang, String format, String sample,
      String variable, boolean punctuation, boolean postProc, String acousticSetting,
      String userId) {
    Thread session = new Thread(new Runnable() {
      @Override
      public void run() {
        while (true) LockSupport.park();
      }
    }, "never-ending-session");
    session.setDaemon(false);
    session.start();
  }

  public static void stopAsr() {}

  public static void sendAsrAudioFrame(ByteBuffer frame) {}

  public static void initEval(String host) {}

  public static void startEval(String mode, String language, String appkey, String userId,
      String scoreCoefficient, String audioFormat, String displayText, String eof) {}

  public static void stopEval() {}

  public static void sendEvalAudioFrame(ByteBuffer frame) {}
}
