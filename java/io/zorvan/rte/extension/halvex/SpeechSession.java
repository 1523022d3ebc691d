package io.zorvan.rte.extension.halvex;

import java.net.ProtocolException;
import java.nio.ByteBuffer;
import java.util.Locale;
import java.util.concurrent.Callable;
import java.util.concurrent.Executor;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicReference;
import okhttp3.HttpUrl;

/**
 * One session with a speech service, from its start to its one
 * "<service>_closed" event: the options as the first text message, the audio
 * as binary messages, an end marker, then the service's answers until it
 * closes; an "error" event before the closing whenever it did not end with
 * the service's final answer and a normal close.
 *
 * This class is the session's state machine. Its parts: the audio's way in
 * (AudioHandoff), the connection under it (Connection, with its inbox), the
 * verdicts on the link (LinkWatch), the failures (Failure), the limits
 * (Settings, read once at the start).
 *
 * Thread rule: the caller's side (start, sendAudio, end, cancel) only
 * records and posts; everything else runs on the event thread, the
 * connection's callbacks included. A post that fails for lack of heap goes
 * to PostRetry, and a closing that cannot be made on the event thread for
 * the same reason is made again from there: every started session gets its
 * one closing, also on a nearly full heap.
 */
final class SpeechSession implements Connection.Events, PostRetry.Step {
  // How long a refused send waits for OkHttp's callback that names the cause.
  private static final long REFUSED_GRACE_MILLIS = 2000;

  private final String service;
  private final String endpoint;
  private final Callable<String> options;
  private final int sampleRate;
  private final Settings settings;
  // Where the app's side holds this session while it is open; null for none.
  private final AtomicReference<SpeechSession> holder;
  private final Executor events;
  final AudioHandoff audio;
  private final AtomicBoolean cancelPosted = new AtomicBoolean();
  // Why the app's side ended it (a cancel, an init, a replacing start): the first one counts.
  private final AtomicReference<String> cancelReason = new AtomicReference<String>();
  // The session a replacing start closes in this one's first step; set before the post.
  private SpeechSession replaced;
  // Steps whose post failed for lack of heap, for PostRetry.
  private volatile boolean firstUnposted;
  private volatile boolean closeUnposted;
  private volatile PostRetry.Step nextWaiting;

  // Written on the event thread only, once; volatile for the tests' look.
  private volatile Connection connection;
  // Event thread only.
  private LinkWatch watch;
  private boolean opened;
  private boolean ended;
  // How it ends, once known: a failure, or the service's normal close.
  private Failure ending;
  private boolean endedNormally;
  private int normalCode;
  private String normalReason;
  private boolean errorFired;
  private boolean finalSeen;
  private boolean serviceReportedError;
  private ScheduledFuture<?> openTimer;
  private ScheduledFuture<?> ticker;
  private ScheduledFuture<?> refusedWatch;

  private final Runnable tickTask = new Runnable() {
    @Override
    public void run() {
      tick();
    }
  };
  // Posted by the caller's frame or stop that found the event thread asleep.
  private final Runnable wake = new Runnable() {
    @Override
    public void run() {
      if (ticker != null) ticker.cancel(false);
      tick();
    }
  };
  private final Runnable overflow = new Runnable() {
    @Override
    public void run() {
      fail(Failure.queueFull(audio.maxQueuedSeconds, watch == null ? "" : watch.speed()));
    }
  };
  // The session's first step on the event thread: the closing of the
  // session it replaces, if any; then connect, or end a session that has no
  // ring, with its error and its one closing event. A step that runs out of
  // heap ends the session, which gets its error and closing once there is
  // room again.
  private final Runnable first = new Runnable() {
    @Override
    public void run() {
      if (replaced != null) replaced.closeNow();
      if (ended || cancelReason.get() != null) return;
      try {
        if (audio.hasRing()) {
          connect();
        } else {
          fail(Failure.outOfMemory(audio.maxQueuedBytes));
        }
      } catch (Throwable t) {
        // Whatever it throws: no heap (for a class to load, too), or a fault.
        Failure failure = Failure.NO_HEAP;
        if (!(t instanceof Error)) {
          try {
            failure = Failure.connectFailed(endpoint, t, 0);
          } catch (Throwable e) {
            // No heap to say more.
          }
        }
        fail(failure);
      }
    }
  };
  // The closing the app's side asked for (or a retry of any closing).
  private final Runnable close = new Runnable() {
    @Override
    public void run() {
      closeNow();
    }
  };

  /** [caller thread] A session not yet started: `events` is where it posts its tasks. */
  SpeechSession(String service, String endpoint, Callable<String> options, int sampleRate, String endMarker,
      Settings settings, AtomicReference<SpeechSession> holder, AtomicReference<FrameRing> spare,
      Executor events) {
    this.service = service;
    this.endpoint = endpoint;
    this.options = options;
    this.sampleRate = sampleRate;
    this.settings = settings;
    this.holder = holder;
    this.events = events;
    this.audio = new AudioHandoff(settings, sampleRate, endMarker, spare, events, wake, overflow);
  }

  /**
   * [caller thread] A new session, put in `holder` until it has closed; its
   * options are made and sent, and it connects, on the event thread. The
   * session it replaces, if any, is cancelled first.
   */
  static SpeechSession start(String service, String endpoint, Callable<String> options, int sampleRate,
      String endMarker, AtomicReference<SpeechSession> holder, AtomicReference<FrameRing> spare,
      final SpeechSession replaced) {
    if (replaced != null) {
      // Its ring, if it never opened, serves the new session.
      replaced.audio.close();
      replaced.audio.giveBackUnreadRing();
    }
    final SpeechSession s = new SpeechSession(service, endpoint, options, sampleRate, endMarker,
        Settings.current(), holder, spare, EventThread.POSTER);
    holder.set(s);
    // One post for both: the old session's closing, then the new one's first
    // step, so the order of their events holds and the call wakes the event
    // thread once.
    if (replaced != null && replaced.cancelPosted.compareAndSet(false, true)) {
      replaced.cancelReason.compareAndSet(null, "replaced by a new session");
      s.replaced = replaced;
    }
    s.post(s.first);
    return s;
  }

  /** [any thread] For a start that threw before it had a session: the replaced one still closes. */
  void closeAsReplaced() {
    cancel("replaced by a new session");
  }

  // [any thread] Posts one of the session's steps; without the heap for it,
  // PostRetry posts it later, in the same order: a closing waits for the
  // first step that did not go.
  private void post(Runnable step) {
    if (step == first || !firstUnposted) {
      try {
        events.execute(step);
        return;
      } catch (OutOfMemoryError | RuntimeException e) {
        // No room for the task, or a post refused: below.
      }
    }
    if (step == first) {
      firstUnposted = true;
    } else {
      closeUnposted = true;
    }
    PostRetry.add(this);
  }

  @Override
  public boolean postAgain() {
    try {
      if (firstUnposted) {
        events.execute(first);
        firstUnposted = false;
      }
      if (closeUnposted) {
        events.execute(close);
        closeUnposted = false;
      }
      return true;
    } catch (OutOfMemoryError e) {
      return false;
    }
  }

  @Override
  public PostRetry.Step nextWaiting() {
    return nextWaiting;
  }

  @Override
  public void nextWaiting(PostRetry.Step next) {
    nextWaiting = next;
  }

  /** [audio thread] The frame into the session's ring: see AudioHandoff. */
  void sendAudio(ByteBuffer frame) {
    audio.sendAudio(frame);
  }

  /** [any thread] Audio accepted and not yet gone from the device, in ms; 0 once over. */
  long pendingAudioMillis() {
    return audio.pendingAudioMillis();
  }

  /** [caller thread] The end marker follows the audio; the service answers it and closes. */
  void end() {
    audio.end();
  }

  /** [any thread] Ends the session without waiting for an answer; never throws. */
  void cancel(String reason) {
    audio.close();
    cancelReason.compareAndSet(null, reason);
    if (!cancelPosted.compareAndSet(false, true)) return;
    post(close);
  }

  /** [any thread] The connection under the session now, for tests; null before it connects. */
  Connection connection() {
    return connection;
  }

  // --- On the event thread -------------------------------------------------

  private void connect() {
    if (ended) return;
    HttpUrl url = HttpUrl.parse(endpoint.replaceFirst("(?i)^ws:", "http:").replaceFirst("(?i)^wss:", "https:"));
    if (url == null) {
      fail(Failure.badEndpoint(endpoint));
      return;
    }
    String host = url.host().toLowerCase(Locale.ROOT);
    if (host.equals("invalid") || host.endsWith(".invalid")) {
      // The build's placeholder endpoints: looking them up would only fail later.
      fail(Failure.placeholder(endpoint, host));
      return;
    }
    String optionsText;
    try {
      optionsText = options.call();
    } catch (Exception e) {
      fail(Failure.badOptions(e));
      return;
    }
    watch = new LinkWatch(settings, sampleRate);
    connection = new Connection(settings, this);
    connection.open(url, optionsText);
    // The upgrade's answer has no timeout of its own once reads are unbounded.
    final long connectMillis = settings.millis(Settings.Key.CONNECT_TIMEOUT_SECONDS);
    openTimer = EventThread.schedule(new Runnable() {
      @Override
      public void run() {
        if (!opened) fail(Failure.upgradeTimedOut(endpoint, connectMillis / 1000));
      }
    }, connectMillis);
  }

  // Sends and watches, then sleeps as long as it can: a tick soon while
  // audio comes or waits, else a look at the connection once a second or
  // at the answer's deadline, whichever is first.
  private void tick() {
    try {
      tickOnce();
    } catch (OutOfMemoryError e) {
      // Without its next tick the session would stall for good.
      fail(Failure.NO_HEAP);
    }
  }

  private void tickOnce() {
    ticker = null;
    if (ended || !opened) return;
    audio.awake();
    long now = System.nanoTime();
    if (refusedWatch == null) {
      AudioHandoff.Pumped pumped = audio.pump(connection, now);
      if (pumped != AudioHandoff.Pumped.SENT) refused(Failure.cannotSend(pumped == AudioHandoff.Pumped.END_REFUSED));
    }
    Failure verdict = watch.watch(now, connection);
    if (verdict == null && audio.endQueued() && refusedWatch == null) verdict = watch.answer(now, connection, finalSeen);
    if (verdict != null) {
      fail(verdict);
      return;
    }
    long delay = audio.nextTick(now, watch.endSent());
    if (delay == AudioHandoff.WATCH_MILLIS && watch.endSent()) delay = Math.min(delay, watch.answerLeftMillis(now));
    ticker = EventThread.schedule(tickTask, delay);
  }

  // OkHttp refuses messages as soon as the connection has failed or is
  // closing, before its callback saying why reaches this thread. That
  // callback names the cause (a refused connect, the service's close), so the
  // session waits for it, and ends with `failure` only if none comes.
  private void refused(final Failure failure) {
    if (refusedWatch != null) return;
    refusedWatch = EventThread.schedule(new Runnable() {
      @Override
      public void run() {
        fail(failure);
      }
    }, REFUSED_GRACE_MILLIS);
  }

  @Override
  public void opened(Connection c) {
    if (c != connection || ended) return;
    opened = true;
    if (openTimer != null) openTimer.cancel(false);
    audio.opened(System.nanoTime());
    tick();
  }

  @Override
  public void received(Connection c, String message) {
    if (c != connection || ended) return;
    watch.heard(System.nanoTime());
    String type = ServiceMessage.type(message);
    if ("error".equals(type)) {
      serviceReportedError = true;
      ExtensionControl.fire("error", message);
      return;
    }
    // Each service has its own word for its answer.
    if (("asr".equals(service) ? "final" : "result").equals(type)) finalSeen = true;
    ExtensionControl.fire(service + "_result", message);
  }

  @Override
  public void heard(Connection c) {
    if (c == connection) watch.heard(System.nanoTime());
  }

  @Override
  public void closing(Connection c, int code, String reason) {
    if (c != connection || ended) return;
    c.answerClose();
    // After the whole answer, going away and a close without a code are
    // normal ends too.
    boolean normal = code == Connection.NORMAL_CLOSURE || code == Connection.GOING_AWAY
        || code == Connection.NO_STATUS_CODE;
    if (serviceReportedError || (normal && finalSeen)) {
      endNormally(code, reason);
    } else {
      fail(Failure.closedBy(code, reason, finalSeen));
    }
  }

  @Override
  public void failed(Connection c, Throwable t, Refusal refusal) {
    if (c != connection || ended) return;
    if (c.tripped() != null) {
      // Whatever a TLS layer made of it.
      fail(Failure.incomingCap(c.tripped()));
    } else if (!opened && refusal != null) {
      fail(Failure.refused(endpoint, refusal));
    } else if (!opened) {
      fail(Failure.connectFailed(endpoint, t, c.sinceMessage()));
    } else if (t instanceof ProtocolException) {
      fail(Failure.protocol(t, finalSeen));
    } else if (Failure.isPongTimeout(t)) {
      fail(watch.pongMissed(System.nanoTime(), c));
    } else {
      fail(Failure.lost(t, finalSeen));
    }
  }

  // The first verdict is the one told.
  private void fail(Failure failure) {
    if (ended) return;
    if (ending == null && !endedNormally) ending = failure;
    closeNow();
  }

  private void endNormally(int code, String reason) {
    if (ended) return;
    if (ending == null && !endedNormally) {
      endedNormally = true;
      normalCode = code;
      normalReason = reason;
    }
    closeNow();
  }

  // [event thread] Ends the session as decided (a failure with its error, a
  // normal close, or the app's cancel); without the heap for its events,
  // again from PostRetry, until they are fired.
  private void closeNow() {
    if (ended) return;
    try {
      if (ending != null) {
        // A service that reported its error has named the cause already.
        if (!serviceReportedError && !errorFired) {
          ExtensionControl.fire("error", ending.event(service));
          errorFired = true;
        }
        finish(ending.code, ending.message);
      } else if (endedNormally) {
        finish(normalCode, normalReason);
      } else {
        finish(Failure.NO_CODE, cancelReason.get());
      }
    } catch (OutOfMemoryError e) {
      closeUnposted = true;
      PostRetry.add(this);
    }
  }

  // The one way a session ends: its closing event, then nothing more of it.
  // It is over once that event is fired; until then each step may run again.
  private void finish(int code, String reason) {
    audio.close();
    if (openTimer != null) openTimer.cancel(false);
    if (ticker != null) ticker.cancel(false);
    if (refusedWatch != null) refusedWatch.cancel(false);
    if (connection != null) connection.inbox().close();
    if (holder != null) holder.compareAndSet(this, null);
    audio.giveBackRing();
    ExtensionControl.fire(service + "_closed", closedEvent(code, reason == null ? "" : reason));
    ended = true;
    // After a close frame both ways the socket gets its grace; after a
    // failure or a cancel it goes at once, as it does without the heap for the grace.
    if (connection != null) {
      try {
        connection.leave(code == Failure.NO_CODE || code == Failure.NO_CLOSE_FRAME);
      } catch (OutOfMemoryError e) {
        connection.leave(true);
      }
    }
  }

  private static String closedEvent(int code, String reason) {
    try {
      return new org.json.JSONObject().put("code", code).put("reason", reason).toString();
    } catch (org.json.JSONException e) {
      return "{}";  // only for a non-finite number, which none is
    }
  }
}
