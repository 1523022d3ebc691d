package io.zorvan.rte.extension.halvex;

import java.nio.ByteBuffer;

// The Java helper as the benchmarks need it: every method returns at once,
// so a benchmark measures the way into Java, not what Java does there. The
// counters let a benchmark check that its calls really arrived.
public final class HalvexHelper {
    // Set from native code: how long init, start and stop take.
    static volatile long commandSleepMillis = 0;
    // Plain fields: one increment is all a frame costs here.
    static long frames = 0;
    static long commands = 0;

    private HalvexHelper() {}

    private static void command() {
        commands++;
        long sleep = commandSleepMillis;
        if (sleep > 0) {
            try {
                Thread.sleep(sleep);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
    }

    public static void initAsr(String appkey, String secret, String host) { command(); }

    public static void startAsr(String domain, String lang, String format, String sample,
            String variable, boolean punctuation, boolean postProc, String acousticSetting,
            String userId) {
        command();
    }

    public static void stopAsr() { command(); }

    public static void sendAsrAudioFrame(ByteBuffer frame) { frames++; }

    public static void initEval(String host) { command(); }

    public static void startEval(String mode, String language, String appkey, String userId,
            String scoreCoefficient, String audioFormat, String displayText, String eof) {
        command();
    }

    public static void stopEval() { command(); }

    public static void sendEvalAudioFrame(ByteBuffer frame) { frames++; }
}
