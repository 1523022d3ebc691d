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
import org.json.JSONException;
import org.json.JSONObject;

/**
 * One session with a speech service, from its start to its one
 * "<service>_closed" event: the options as the first text message, the audio
 * as binary messages, an end marker, then the service's answers until it
 * closes; an "error" event before the closing whenever it did not end with
 * the service's last final answer (the one after the end marker) and a
 * normal close.
 *
 * A session outlives its connection: a loss a retry can help (Cause's
 * retryable flag), or the app's word that the network changed, makes a new
 * connection to the same endpoint with the options signed anew and
 * "offsetMillis", where on the session's clock its audio begins; the audio
 * the service has not confirmed (by its final answers' "endMillis") is
 * replayed first. Tries back off, within a number and a window (Settings),
 * both counted again once a new connection has made progress. The app sees
 * "<service>_connection" events, and nothing from a connection left behind.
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
  // The cause of a move the app asked for.
  static final String NETWORK_CHANGED = "network_changed";
  // The wait before each try after the first: doubled from this, up to the most.
  static final long FIRST_BACKOFF_MILLIS = 250;
  static final long MAX_BACKOFF_MILLIS = 4000;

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

  // Written on the event thread only; null between connections; volatile
  // for the tests' look.
  private volatile Connection connection;
  // Event thread only.
  private HttpUrl url;
  private LinkWatch watch;
  // What the link carried under the last connection left, for the words of
  // a full queue on the next before it has figures of its own.
  private String lastSpeed = "";
  private boolean opened;
  private boolean ended;
  // How it ends, once known: a failure, or the service's normal close.
  private Failure ending;
  private boolean endedNormally;
  private int normalCode;
  private String normalReason;
  private boolean errorFired;
  // The connection's answer after the end marker, and whether it was the
  // session's last (it covers all the audio).
  private boolean finalAfterEnd;
  private boolean lastFinal;
  private boolean serviceReportedError;
  // A connection of the session has opened, or the app moved it: a loss is
  // worth a new connection from now on.
  private boolean resumable;
  // The tries since the last progress, from the first loss since then.
  private int tries;
  private long lossNanos;
  private Failure lastLoss;
  // The next connection is a resumed one, and what its replay could not hold.
  private boolean resuming;
  private long lostBytes;
  private long replayMillis;
  private ScheduledFuture<?> openTimer;
  private ScheduledFuture<?> ticker;
  private ScheduledFuture<?> refusedWatch;
  private ScheduledFuture<?> retryTimer;
  private ScheduledFuture<?> windowTimer;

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
      String speed = watch == null || !opened ? "" : watch.speed();
      fail(Failure.queueFull(audio.maxQueuedSeconds, speed.isEmpty() ? lastSpeed : speed));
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

  /** [any thread] The app's word: the session moves to a new connection at once. */
  void networkChanged() {
    events.execute(new Runnable() {
      @Override
      public void run() {
        move();
      }
    });
  }

  /** [any thread] The connection under the session now, for tests; null before it connects and between connections. */
  Connection connection() {
    return connection;
  }

  // --- On the event thread -------------------------------------------------

  private void connect() {
    retryTimer = null;
    if (ended || cancelReason.get() != null) return;
    if (url == null) {
      HttpUrl parsed = HttpUrl.parse(endpoint.replaceFirst("(?i)^ws:", "http:").replaceFirst("(?i)^wss:", "https:"));
      if (parsed == null) {
        fail(Failure.badEndpoint(endpoint));
        return;
      }
      String host = parsed.host().toLowerCase(Locale.ROOT);
      if (host.equals("invalid") || host.endsWith(".invalid")) {
        // The build's placeholder endpoints: looking them up would only fail later.
        fail(Failure.placeholder(endpoint, host));
        return;
      }
      url = parsed;
    }
    String optionsText;
    try {
      optionsText = options.call();
      // The layer's member: an extra of that name does not replace it.
      if (resuming) optionsText = new JSONObject(optionsText).put("offsetMillis", audio.resumeMillis()).toString();
    } catch (Exception e) {
      fail(Failure.badOptions(e));
      return;
    }
    watch = new LinkWatch(settings, sampleRate);
    opened = false;
    finalAfterEnd = false;
    lastFinal = false;
    final Connection c = new Connection(settings, this, watch);
    connection = c;
    c.open(url, optionsText);
    watchOpening(c, System.nanoTime(), settings.millis(Settings.Key.CONNECT_TIMEOUT_SECONDS));
  }

  // The upgrade's answer has no timeout of its own once reads are unbounded.
  // The TCP connect has the setting's time; once it is through, the rest
  // (TLS, the upgrade) has that time again, or four round trips of that
  // connect and a second when longer (TLS takes two at most, the upgrade
  // one), so a lossy or distant link that did connect may finish opening.
  private void watchOpening(final Connection c, final long started, final long connectMillis) {
    openTimer = EventThread.schedule(new Runnable() {
      @Override
      public void run() {
        if (c != connection || opened || ended) return;
        long now = System.nanoTime();
        long connected = c.connectedNanos();
        long rtt = c.connectRoundTripNanos();
        long deadline = started + connectMillis * 1_000_000L;
        if (connected != 0) deadline = connected + Math.max(connectMillis * 1_000_000L, 4 * rtt + 1_000_000_000L);
        if (now < deadline) {
          openTimer = EventThread.schedule(this, (deadline - now) / 1_000_000L + 1);
          return;
        }
        fail(Failure.upgradeTimedOut(endpoint, (now - started) / 1_000_000_000L, rtt == 0 ? ""
            : String.format(Locale.ROOT, "; the TCP connect took %.1f s", rtt / 1e9)));
      }
    }, connectMillis);
  }

  // Whether this loss is worth a new connection now: the session had one
  // open, the service has not answered it whole or reported an error, and
  // the tries and the window are not spent.
  private boolean worthRetry(Failure f, long now) {
    long maxTries = settings.get(Settings.Key.RECONNECT_ATTEMPTS);
    return f.cause.retryable && resumable && !lastFinal && !serviceReportedError && cancelReason.get() == null
        && maxTries > 0 && tries < maxTries && (tries == 0 || now - lossNanos < windowNanos());
  }

  private long windowNanos() {
    return settings.millis(Settings.Key.RECONNECT_WINDOW_SECONDS) * 1_000_000L;
  }

  // Leaves the connection (nothing of it reaches the app from now on) and
  // tries a new one after the back-off; `f` is null for the app's word.
  private void reconnect(Failure f, String cause) {
    long now = System.nanoTime();
    if (tries == 0) {
      lossNanos = now;
      windowTimer = EventThread.schedule(new Runnable() {
        @Override
        public void run() {
          windowSpent();
        }
      }, settings.millis(Settings.Key.RECONNECT_WINDOW_SECONDS));
    }
    tries++;
    if (f != null) lastLoss = f;
    leaveConnection();
    lostBytes += audio.rewind();
    replayMillis = audio.millis(audio.replayLeftBytes());
    resuming = true;
    fireConnection(new JsonValue().put("state", "reconnecting").put("cause", cause).put("attempt", tries));
    long delay = f == null || tries == 1 ? 0 : Math.min(MAX_BACKOFF_MILLIS, FIRST_BACKOFF_MILLIS << Math.min(tries - 2, 16));
    retryTimer = EventThread.schedule(new Runnable() {
      @Override
      public void run() {
        connect();
      }
    }, delay);
  }

  // The connection goes at once, its timers with it.
  private void leaveConnection() {
    if (openTimer != null) openTimer.cancel(false);
    if (ticker != null) ticker.cancel(false);
    if (refusedWatch != null) refusedWatch.cancel(false);
    openTimer = null;
    ticker = null;
    refusedWatch = null;
    opened = false;
    if (watch != null && !watch.speed().isEmpty()) lastSpeed = watch.speed();
    if (connection != null) connection.leave(true);
    connection = null;
  }

  // The window from the first loss has passed with no progress: a session
  // between connections ends; an open connection is left to its verdicts,
  // and its next loss is not retried.
  private void windowSpent() {
    windowTimer = null;
    if (ended || tries == 0 || opened) return;
    end(Failure.notResumed(lastLoss != null ? lastLoss : Failure.moved(), tries,
        settings.get(Settings.Key.RECONNECT_WINDOW_SECONDS), audio.unconfirmedMillis()));
  }

  // A resumed connection got somewhere: the tries and the window count anew.
  private void progress() {
    tries = 0;
    lastLoss = null;
    if (windowTimer != null) windowTimer.cancel(false);
    windowTimer = null;
  }

  // [event thread] The app's word.
  private void move() {
    if (ended || lastFinal || cancelReason.get() != null) return;
    resumable = true;
    if (retryTimer != null) {
      // Between tries: the next one now.
      retryTimer.cancel(false);
      connect();
      return;
    }
    if (connection == null) return;  // not started yet
    // Moved off a connection that works: the tries count from this move.
    if (opened) progress();
    if (tries >= settings.get(Settings.Key.RECONNECT_ATTEMPTS)) return;  // off, or spent
    reconnect(null, NETWORK_CHANGED);
  }

  private void fireConnection(JsonValue value) {
    ExtensionControl.fire(service + "_connection", value.toString());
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
    // A resumed connection whose replay has left has made progress.
    if (tries > 0 && !audio.replaying() && connection.queueSize() == 0 && !connection.writing()) progress();
    // The watch first: its pings go out ahead of the audio this tick sends.
    Failure verdict = watch.watch(now, connection, audio.pendingAudioMillis(), audio.takenBytes());
    if (verdict != null) {
      fail(verdict);
      return;
    }
    if (refusedWatch == null) {
      AudioHandoff.Pumped pumped = audio.pump(connection, now);
      if (pumped != AudioHandoff.Pumped.SENT) refused(Failure.cannotSend(pumped == AudioHandoff.Pumped.END_REFUSED));
    }
    if (verdict == null && audio.endQueued() && refusedWatch == null) {
      verdict = watch.answer(now, connection, finalAfterEnd);
    }
    if (verdict != null) {
      fail(verdict);
      return;
    }
    long delay = audio.nextTick(now, watch.endLeft());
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
    resumable = true;
    if (openTimer != null) openTimer.cancel(false);
    long now = System.nanoTime();
    watch.opened(now, c);
    audio.opened(now, resuming, resuming ? settings.get(Settings.Key.REPLAY_LEAD_MILLIS) : 0);
    if (resuming) {
      resuming = false;
      fireConnection(new JsonValue().put("state", "resumed").put("replayedMillis", replayMillis)
          .put("lostMillis", audio.millis(lostBytes)));
      lostBytes = 0;
    }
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
    if (("asr".equals(service) ? "final" : "result").equals(type)) answered(message);
    ExtensionControl.fire(service + "_result", message);
  }

  // A final answer confirms the audio up to its "endMillis"; after the end
  // marker, the one that covers all the audio (or has no "endMillis": a
  // service without per-utterance finals, or evaluation's one result) is the
  // session's last.
  private void answered(String message) {
    long end = "asr".equals(service) ? ServiceMessage.endMillis(message) : -1;
    if (end >= 0) audio.confirm(end);
    if (audio.endQueued()) {
      finalAfterEnd = true;
      // The service's clock and ours each round down to the millisecond.
      if (end < 0 || end + 1 >= audio.endMillis()) lastFinal = true;
    }
    if (tries > 0) progress();
  }

  @Override
  public void heard(Connection c) {
    if (c == connection) watch.heard(System.nanoTime());
  }

  @Override
  public void closing(Connection c, int code, String reason) {
    if (c != connection || ended) return;
    c.answerClose();
    // A normal close after the answer to the end marker ends the session;
    // going away and a close without a code, only after its last final.
    boolean normal = code == Connection.NORMAL_CLOSURE ? finalAfterEnd
        : (code == Connection.GOING_AWAY || code == Connection.NO_STATUS_CODE) && lastFinal;
    if (serviceReportedError || normal) {
      endNormally(code, reason);
    } else {
      fail(Failure.closedBy(code, reason, lastFinal));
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
      fail(Failure.protocol(t, lastFinal));
    } else if (Failure.isPongTimeout(t)) {
      fail(watch.pongMissed(System.nanoTime(), c, settings.millis(Settings.Key.PING_INTERVAL_SECONDS)));
    } else {
      fail(Failure.lost(t, lastFinal));
    }
  }

  // A loss worth a new connection gets one; else the session ends, a
  // retryable one with the tries it had and the audio not delivered.
  private void fail(Failure failure) {
    if (ended) return;
    // The app's end (a cancel, an init, a replacing start) came first: its
    // closing is on its way, and a failure meanwhile is not told.
    if (ending == null && !endedNormally && cancelReason.get() != null) {
      closeNow();
      return;
    }
    if (ending == null && !endedNormally) {
      long now = System.nanoTime();
      if (worthRetry(failure, now)) {
        reconnect(failure, failure.cause.key);
        return;
      }
      if (tries > 0 && failure.cause.retryable && !serviceReportedError) {
        failure = Failure.notResumed(failure, tries, (now - lossNanos) / 1_000_000_000L, audio.unconfirmedMillis());
      }
    }
    end(failure);
  }

  // The first verdict is the one told.
  private void end(Failure failure) {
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
    if (retryTimer != null) retryTimer.cancel(false);
    if (windowTimer != null) windowTimer.cancel(false);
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
    return new JsonValue().put("code", code).put("reason", reason).toString();
  }

  // An event's value; org.json throws only for a non-finite number, which none is.
  private static final class JsonValue {
    private final JSONObject o = new JSONObject();

    JsonValue put(String name, Object value) {
      try {
        o.put(name, value);
      } catch (JSONException e) {
        // Left out.
      }
      return this;
    }

    @Override
    public String toString() {
      return o.toString();
    }
  }
}
