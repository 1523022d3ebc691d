package io.zorvan.rte.extension.halvex;

import java.nio.ByteBuffer;
import java.util.concurrent.Executor;
import java.util.concurrent.atomic.AtomicReference;

/**
 * What the layer does at load so that no helper call runs cold inside the
 * plug-in's lock: each service's first ring made, and the classes and code
 * of the frame call and of a start loaded and compiled, on a thread of its
 * own, so that neither the loading thread nor the plug-in's threads wait for
 * it.
 *
 * Thread rule: `start` on the loading thread (HalvexHelper's class
 * initialisation); the rest on the warm-up thread, on objects of its own,
 * posting nothing.
 */
final class WarmUp {
  /**
   * How many starts the warm-up makes of what a start runs, so that no
   * start runs it in the interpreter inside the plug-in's lock. Enough for
   * the VM's first compiler; the many more its second needs would make
   * megabytes of garbage, and a collection that stops the first session's
   * audio.
   */
  static final int WARM_STARTS = 1500;
  // Frame calls, enough for both compilers.
  private static final int WARM_FRAMES = 20000;
  // The rate of the first sessions: recognition's default, which evaluation follows.
  private static final int FIRST_RATE = 16000;

  // Where the warm-up's own sessions post: nowhere.
  private static final Executor NOWHERE = new Executor() {
    @Override
    public void execute(Runnable task) {}
  };

  private WarmUp() {}

  // What a session's end needs on a nearly full heap, and its connect's
  // first classes: a class whose initialisation runs out of heap fails every
  // later use, so these are initialised at load, on the loading thread.
  private static final Class<?>[] END_PATH = {
      Failure.class, Cause.class, PostRetry.class, EventThread.class, Connection.class, LinkWatch.class, Inbox.class,
  };

  /** [loading thread] Initialises the classes of a session's end, then starts the warm-up thread for these services. */
  static void start(final ServiceSlot... services) {
    for (Class<?> c : END_PATH) {
      try {
        Class.forName(c.getName(), true, c.getClassLoader());
      } catch (ClassNotFoundException e) {
        // Only a later load.
      }
    }
    Thread t = EventThread.daemons("halvex-warm-up").newThread(new Runnable() {
      @Override
      public void run() {
        try {
          prepareRings(Settings.current(), services);
          warmFrames();
          warmStarts();
        } catch (Throwable e) {
          // Only slower first calls.
        }
      }
    });
    t.setPriority(Thread.MIN_PRIORITY);
    t.start();
  }

  /** Each service's ring for its first session, with the settings as they are now. */
  static void prepareRings(Settings settings, ServiceSlot... services) {
    for (ServiceSlot s : services) AudioHandoff.prepareRing(FIRST_RATE, settings, s.spareRing);
  }

  // A start's own work: the settings read, the options kept, and sessions
  // made as a start makes them, each taking a ring from a spare and giving
  // it back, never posted; then the post each start makes, of a task that
  // does nothing.
  private static void warmStarts() {
    AtomicReference<FrameRing> spare = new AtomicReference<FrameRing>();
    for (int i = 0; i < WARM_STARTS; i++) {
      Settings settings = Settings.current().with(Settings.Key.MAX_QUEUED_AUDIO_SECONDS, 1);
      new SessionOptions.Asr("", "", "", "", "", "", "", false, false, "", "", "");
      new SessionOptions.Eval("", "", "", "", "", "", "", "", FIRST_RATE, "");
      new SpeechSession("", "", null, FIRST_RATE, "", settings, null, spare, NOWHERE).audio.giveBackRing();
    }
    Runnable nothing = new Runnable() {
      @Override
      public void run() {}
    };
    for (int i = 0; i < 2000; i++) EventThread.post(nothing);
    ServiceMessage.type("{\"type\":\"final\",\"nested\":[{\"a\":\"\\\"\"}]}");
    Failure.oneLine("", 1);
  }

  // The frame call, its bound once, and the caller's other calls, on a
  // session of one second that never connects.
  private static void warmFrames() {
    Settings settings = Settings.current().with(Settings.Key.MAX_QUEUED_AUDIO_SECONDS, 1);
    SpeechSession s = new SpeechSession("", "", null, FIRST_RATE, "", settings, null, null, NOWHERE);
    ByteBuffer frame = ByteBuffer.allocateDirect(320);
    for (int i = 0; i < WARM_FRAMES; i++) {
      frame.clear();
      s.sendAudio(frame);
      s.audio.takeAll();
    }
    frame.clear();
    for (int i = 0; i < 200; i++) s.sendAudio(frame.duplicate());  // the bound, once
    s.pendingAudioMillis();
    s.end();
    s.cancel("");
  }
}
