package io.zorvan.rte.extension.halvex;

import java.net.ProtocolException;
import java.nio.ByteBuffer;
import java.util.Locale;
import java.util.concurrent.Callable;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicReference;
import okhttp3.Dispatcher;
import okhttp3.HttpUrl;
import okhttp3.OkHttpClient;
import okhttp3.Request;
import okhttp3.Response;
import okhttp3.WebSocket;
import okhttp3.WebSocketListener;
import okio.ByteString;
import org.json.JSONException;
import org.json.JSONObject;

/**
 * One session with a speech service over a WebSocket: the options as the
 * first text message, the audio as binary messages, an end marker, then the
 * service's answers until it closes.
 *
 * The caller's side (start, sendAudio, end, cancel) only records; everything
 * else, OkHttp's callbacks included, runs on the event thread. A session ends
 * with exactly one "<service>_closed" event, and with an "error" event before
 * it whenever it did not end with the service's final answer and a normal
 * close.
 *
 * Audio goes through a ring (FrameRing) as large as the outgoing bound, taken
 * at start from the service's spare, so a start allocates none: the caller copies a frame in and publishes it with one volatile
 * store, and the event thread sends what is published every tick, one
 * binary message per frame, in order. The event thread ticks only while
 * audio comes or waits; otherwise it looks at the connection about once a
 * second, or sooner for a deadline, and a frame that finds it asleep wakes
 * it. A stop is recorded the same way: the next tick sends the end marker
 * after the frames before it, and only a stop that finds the thread asleep
 * wakes it, so a stop while audio streams wakes nothing inside the call.
 *
 * The connection is watched both ways: OkHttp pings the service, and a
 * missing pong fails the session; the socket's send buffer is small, and a
 * write that waits too long for room fails it too. So a link that goes dead
 * ends the session within seconds, whether audio streams, the answer is
 * awaited or the close is under way. Messages from the service wait for the
 * event thread within a bound in count and bytes; past it OkHttp's reader
 * waits, so the service is pushed back by TCP instead of filling memory.
 */
final class SpeechSession extends WebSocketListener {
  // Defaults of the limits; each can be set by a system property of the same
  // name under "io.zorvan.halvex." (read when a session starts).
  static final long CONNECT_TIMEOUT_SECONDS = 10;
  static final long ANSWER_TIMEOUT_SECONDS = 20;
  static final long MAX_QUEUED_AUDIO_SECONDS = 30;
  static final long MAX_INCOMING_MESSAGE_BYTES = 1 << 20;
  static final long MAX_PENDING_MESSAGES = 256;
  static final long MAX_PENDING_MESSAGE_BYTES = 4 << 20;
  // A dead link is noticed within two ping intervals, or within the time
  // the send buffer takes to fill plus the longest write wait; 300 ms of
  // latency each way is far inside both.
  static final long PING_INTERVAL_SECONDS = 4;
  static final long MAX_WRITE_WAIT_SECONDS = 3;
  // Linux doubles it: about 4 s of 16 kHz audio at most out of sight, and
  // room for the audio in flight on a link with a round trip of over a second.
  static final long SEND_BUFFER_BYTES = 64 << 10;
  // The ring never grows past this, whatever the setting.
  private static final long MAX_RING_BYTES = 64 << 20;
  // Frame slots per second of audio: frames of 1 ms or longer fill the bytes first.
  private static final long FRAME_SLOTS_PER_SECOND = 1000;
  // How often the event thread sends the audio published since, and looks
  // whether the end marker has left, while audio comes.
  private static final long TICK_MILLIS = 10;
  // How long it goes on ticking after the last frame, so that a frame
  // stream's jitter does not put it to sleep between frames.
  private static final long IDLE_NANOS = 200_000_000L;
  // How often it looks at the connection with no audio to send.
  private static final long WATCH_MILLIS = 1000;
  // What the link carried over this window names a slow link.
  private static final long RATE_WINDOW_NANOS = 5_000_000_000L;
  // How long a refused send waits for OkHttp's callback that names the cause.
  private static final long REFUSED_GRACE_MILLIS = 2000;
  // How long the service has to take our close frame before the socket goes.
  private static final long CLOSE_GRACE_MILLIS = 1000;
  private static final int NORMAL_CLOSURE = 1000;
  private static final int GOING_AWAY = 1001;
  // What OkHttp reports for a close frame that has no code.
  private static final int NO_STATUS_CODE = 1005;
  // No close frame: the code the WebSocket protocol reserves for it.
  private static final int NO_CLOSE_FRAME = 1006;
  // Ended by this layer, not by the service.
  private static final int NO_CODE = -1;

  // Where the settings are: system properties under this prefix.
  private static final String SETTINGS = "io.zorvan.halvex.";

  private static OkHttpClient baseClient;  // event thread only

  private final String service;
  private final String endpoint;
  private final Callable<String> options;
  private final String endMarker;
  // Where the app's side holds this session while it is open; null for none.
  private final AtomicReference<SpeechSession> holder;
  private final long connectTimeoutMillis =
      setting(SETTINGS + "connectTimeoutSeconds", CONNECT_TIMEOUT_SECONDS) * 1000;
  private final long answerTimeoutMillis =
      setting(SETTINGS + "answerTimeoutSeconds", ANSWER_TIMEOUT_SECONDS) * 1000;
  private final long maxQueuedSeconds;
  private final long maxQueuedBytes;
  private final long maxPendingMessages =
      setting(SETTINGS + "maxPendingMessages", MAX_PENDING_MESSAGES);
  private final long maxPendingBytes =
      setting(SETTINGS + "maxPendingMessageBytes", MAX_PENDING_MESSAGE_BYTES);
  private final long pingIntervalMillis =
      setting(SETTINGS + "pingIntervalSeconds", PING_INTERVAL_SECONDS) * 1000;
  private final long maxWriteWaitMillis =
      setting(SETTINGS + "maxWriteWaitSeconds", MAX_WRITE_WAIT_SECONDS) * 1000;
  private final int sampleRate;
  private final CappedSocketFactory sockets =
      new CappedSocketFactory(setting(SETTINGS + "maxIncomingMessageBytes", MAX_INCOMING_MESSAGE_BYTES),
          (int) Math.min(Integer.MAX_VALUE, setting(SETTINGS + "sendBufferBytes", SEND_BUFFER_BYTES)));

  // The audio ring. The caller's thread writes the slots past the published
  // count (one caller at a time: the plug-in's lock), the event thread reads
  // those before it.
  private final FrameRing ring;  // null when the heap had no room for it
  private final int frameSlots;
  // Where the ring goes back for the service's next session; null for none.
  private final AtomicReference<FrameRing> spare;
  private long writtenBytes;  // caller's thread only
  private long writtenFrames;  // caller's thread only
  private volatile long publishedFrames;
  // What the event thread has taken out of the ring; written after
  // socketQueuedBytes, read before it, so the caller never counts a frame in
  // neither place.
  private volatile long takenBytes;
  private volatile long takenFrames;
  // What OkHttp's own queue and the socket held after the last frame went
  // to them.
  private volatile long socketQueuedBytes;
  // The event thread sleeps and wants the next frame, or the stop, to wake
  // it. The caller clears it (one caller at a time), so one wake is posted.
  private volatile boolean asleep;
  // The stop: written after the last frame's publication, read before it.
  private volatile boolean endAsked;
  private final Runnable wake = new Runnable() {
    @Override
    public void run() {
      if (ticker != null) ticker.cancel(false);
      tick();
    }
  };
  private volatile boolean over;  // lets the caller skip frames of a finished session
  private boolean overflowPosted;  // caller's thread only
  private final Runnable overflow = new Runnable() {
    @Override
    public void run() {
      String speed = linkSpeed();
      fail(NO_CODE, "more than " + maxQueuedSeconds + " s of audio waiting to be sent"
          + (speed.isEmpty() ? "" : ": the link is too slow for the audio" + speed));
    }
  };
  private final AtomicBoolean cancelPosted = new AtomicBoolean();

  // Messages handed to the event thread and not yet delivered.
  private final Object inbox = new Object();
  private long pendingMessages;  // guarded by inbox
  private long pendingBytes;  // guarded by inbox
  private boolean inboxClosed;  // guarded by inbox

  // Event thread only.
  private WebSocket socket;
  private boolean opened;
  private boolean finished;
  private boolean endQueued;
  private boolean endSent;
  private boolean finalSeen;
  private boolean serviceReportedError;
  private long readBytes;
  private long readFrames;
  private long lastHeardNanos;
  private long lastAudioNanos;
  // Two samples of what left through the socket, RATE_WINDOW_NANOS or more apart.
  private long rateFromBytes;
  private long rateFromNanos;
  private long rateToBytes;
  private long rateToNanos;
  private ScheduledFuture<?> openTimer;
  private ScheduledFuture<?> ticker;
  private ScheduledFuture<?> refusedWatch;
  private final Runnable tickTask = new Runnable() {
    @Override
    public void run() {
      tick();
    }
  };

  private SpeechSession(String service, String endpoint, Callable<String> options, int sampleRate,
      String endMarker, long maxQueuedSeconds, AtomicReference<SpeechSession> holder,
      AtomicReference<FrameRing> spare) {
    this.service = service;
    this.holder = holder;
    this.endpoint = endpoint;
    this.options = options;
    this.sampleRate = sampleRate;
    this.endMarker = endMarker;
    this.maxQueuedSeconds = queuedSeconds(maxQueuedSeconds, sampleRate);
    this.maxQueuedBytes = this.maxQueuedSeconds * sampleRate * 2;
    this.frameSlots = frameSlots(maxQueuedSeconds, maxQueuedBytes);
    this.spare = spare;
    this.ring = FrameRing.take(spare, maxQueuedBytes, frameSlots);
    // Without a ring it takes no audio; start() fails it at once.
    if (ring == null) over = true;
  }

  /**
   * [load] A ring for the service's first session at this rate with the
   * settings as they are now, so that the first start allocates none
   * either; kept unless the service already has one.
   */
  static void prepareRing(int sampleRate, AtomicReference<FrameRing> spare) {
    long seconds = setting(SETTINGS + "maxQueuedAudioSeconds", MAX_QUEUED_AUDIO_SECONDS);
    long bytes = queuedSeconds(seconds, sampleRate) * sampleRate * 2;
    new FrameRing(bytes, frameSlots(seconds, bytes)).giveBack(spare);
  }

  // The outgoing bound in seconds: 16-bit mono, and a setting past the
  // largest ring means the largest ring.
  private static long queuedSeconds(long setting, int sampleRate) {
    return Math.min(setting, MAX_RING_BYTES / (sampleRate * 2L));
  }

  // Slots for the setting's seconds, never more than one per byte.
  private static int frameSlots(long setting, long bytes) {
    return (int) Math.min(setting * FRAME_SLOTS_PER_SECOND, bytes);
  }

  /**
   * [load] Starts a thread of its own that runs `before`, then the caller's side on a
   * session that never connects, the frame call often enough to be
   * compiled, so the classes and code a helper call needs are ready soon
   * after the plug-in is loaded, and neither the loading thread nor the
   * plug-in's threads wait for it.
   */
  static void warmUp(final Runnable before) {
    Thread t = EventThread.daemons("halvex-warm-up").newThread(new Runnable() {
      @Override
      public void run() {
        try {
          before.run();
          warmCallPaths();
        } catch (Throwable e) {
          // Only slower first calls.
        }
      }
    });
    t.setPriority(Thread.MIN_PRIORITY);
    t.start();
  }

  /**
   * How many starts the warm-up makes of what a start runs, so that no
   * start runs it in the interpreter inside the plug-in's lock. Enough for
   * the VM's first compiler; the many more its second needs would make
   * megabytes of garbage, and a collection that stops the first session's
   * audio.
   */
  static final int WARM_STARTS = 1500;

  private static void warmCallPaths() {
    final SpeechSession s = new SpeechSession("", "", null, 16000, "", 1, null, null);
    s.finished = true;  // published to the event thread by the posts below
    ByteBuffer frame = ByteBuffer.allocateDirect(320);
    for (int i = 0; i < 20000; i++) {
      frame.clear();
      s.sendAudio(frame);
      s.takenBytes = s.writtenBytes;
      s.takenFrames = s.writtenFrames;
    }
    frame.clear();
    for (int i = 0; i < 200; i++) s.sendAudio(frame.duplicate());  // the bound, once
    s.pendingAudioMillis();
    // A start's own work, compiled too: sessions made as a start makes
    // them, each taking a ring from a spare and giving it back, never posted.
    AtomicReference<FrameRing> spare = new AtomicReference<FrameRing>();
    for (int i = 0; i < WARM_STARTS; i++) {
      SpeechSession started = new SpeechSession("", "", null, 16000, "", 1, null, spare);
      if (started.ring != null) started.ring.giveBack(spare);
    }
    // And the post each start makes, with tasks that do nothing.
    Runnable nothing = new Runnable() {
      @Override
      public void run() {}
    };
    for (int i = 0; i < 2000; i++) EventThread.post(nothing);
    s.end();
    s.cancel("");
    ServiceMessage.type("{\"type\":\"final\",\"nested\":[{\"a\":\"\\\"\"}]}");
    Failures.oneLine("", 1);
  }

  /**
   * [caller thread] A new session, put in `holder` until it has closed; its
   * options are made and sent, and it connects, on the event thread. The
   * session it replaces, if any, is cancelled first.
   */
  static SpeechSession start(String service, String endpoint, Callable<String> options, int sampleRate,
      String endMarker, AtomicReference<SpeechSession> holder, AtomicReference<FrameRing> spare,
      final SpeechSession replaced) {
    final SpeechSession s = new SpeechSession(service, endpoint, options, sampleRate, endMarker,
        setting(SETTINGS + "maxQueuedAudioSeconds", MAX_QUEUED_AUDIO_SECONDS), holder, spare);
    holder.set(s);
    if (replaced != null) replaced.over = true;
    if (replaced == null || !replaced.cancelPosted.compareAndSet(false, true)) {
      EventThread.post(s.first);
      return s;
    }
    // One post for both: the old session's closing, then the new one's first
    // step, so the order of their events holds and the call wakes the event
    // thread once.
    EventThread.post(new Runnable() {
      @Override
      public void run() {
        replaced.finish(NO_CODE, "replaced by a new session");
        s.first.run();
      }
    });
    return s;
  }

  // What the event thread does first: connect, or end a session that has
  // no ring, with its error and its one closing event.
  private final Runnable first = new Runnable() {
    @Override
    public void run() {
      if (ring != null) {
        connect();
      } else {
        fail(NO_CODE, "out of memory: no room for " + maxQueuedBytes + " bytes of audio");
      }
    }
  };

  /**
   * [audio thread] Copies the frame into the ring and publishes it: no lock,
   * no allocation, no system call. Past the outgoing bound (the ring,
   * OkHttp's queue and a full socket buffer together) the session fails,
   * posted once.
   */
  void sendAudio(ByteBuffer frame) {
    if (over) return;
    final int size = frame.remaining();
    if (size <= 0) return;
    long taken = takenBytes;
    long frames = writtenFrames - takenFrames;
    if (writtenBytes - taken + socketQueuedBytes + size > maxQueuedBytes || frames >= frameSlots) {
      if (!overflowPosted) {
        overflowPosted = true;
        EventThread.post(overflow);
      }
      return;
    }
    ring.put(frame, writtenBytes, writtenFrames);
    writtenBytes += size;
    publishedFrames = ++writtenFrames;
    // Rare: only the first frame after a pause of the stream.
    wakeIfAsleep();
  }

  // [caller thread] One caller at a time clears the flag, so one wake is posted.
  private void wakeIfAsleep() {
    if (asleep) {
      asleep = false;
      EventThread.post(wake);
    }
  }

  /**
   * [any thread] Audio accepted and not yet gone from the device, in
   * milliseconds, as far as the layer can know: in the ring, in OkHttp's
   * queue, and the socket's send buffer while it is full. 0 once the
   * session is over.
   */
  long pendingAudioMillis() {
    if (over) return 0;
    long from = takenFrames;
    long to = publishedFrames;
    long bytes = socketQueuedBytes;
    // Slots not yet taken are not written again, so their sizes hold.
    for (long i = from; i < to && i - from < frameSlots; i++) {
      bytes += ring.size(i);
    }
    return bytes * 1000 / (sampleRate * 2L);
  }

  /**
   * [caller thread] The end marker follows the audio; the service answers it
   * and closes. While audio streams, or before the connection is open, the
   * event thread takes it at its next tick; only a sleeping one is woken.
   */
  void end() {
    endAsked = true;
    wakeIfAsleep();
  }

  /** [any thread] Ends the session without waiting for an answer. */
  void cancel(final String reason) {
    over = true;
    if (!cancelPosted.compareAndSet(false, true)) return;
    EventThread.post(new Runnable() {
      @Override
      public void run() {
        finish(NO_CODE, reason);
      }
    });
  }

  // --- On the event thread -------------------------------------------------

  private void connect() {
    if (finished) return;
    HttpUrl url = HttpUrl.parse(endpoint.replaceFirst("(?i)^ws:", "http:").replaceFirst("(?i)^wss:", "https:"));
    if (url == null) {
      fail(NO_CODE, "cannot connect to " + endpoint + ": not a ws:// or wss:// URL");
      return;
    }
    String host = url.host().toLowerCase(Locale.ROOT);
    if (host.equals("invalid") || host.endsWith(".invalid")) {
      // The build's placeholder endpoints: looking them up would only fail later.
      fail(NO_CODE, "cannot connect to " + endpoint + ": " + host
          + " is a placeholder; build the plug-in with the CMake options HALVEX_ASR_HOST and"
          + " HALVEX_EVAL_HOST set to the services' host names, or give \"host\" in the init property");
      return;
    }
    String first;
    try {
      first = options.call();
    } catch (Exception e) {
      fail(NO_CODE, "cannot make the session options: " + Failures.describe(e));
      return;
    }
    OkHttpClient client = CappedTlsSocketFactory.over(client().newBuilder(), sockets, url.isHttps())
        .socketFactory(sockets)
        .connectTimeout(connectTimeoutMillis, TimeUnit.MILLISECONDS)
        .pingInterval(pingIntervalMillis, TimeUnit.MILLISECONDS)
        .build();
    socket = client.newWebSocket(new Request.Builder().url(url).build(), this);
    // Held by OkHttp until the upgrade succeeds: an answer that is not one
    // (a redirect among them) fails the connection and nothing is sent.
    socket.send(first);
    // The upgrade's answer has no timeout of its own once reads are unbounded.
    openTimer = EventThread.schedule(new Runnable() {
      @Override
      public void run() {
        if (!opened) {
          fail(NO_CODE, "cannot connect to " + endpoint + ": timed out (no answer within "
              + connectTimeoutMillis / 1000 + " s)");
        }
      }
    }, connectTimeoutMillis);
  }

  // Sends and watches, then sleeps as long as it can: a tick soon while
  // audio comes or waits, else a look at the connection once a second or
  // at the answer's deadline, whichever is first.
  private void tick() {
    ticker = null;
    if (finished || !opened) return;
    asleep = false;
    long now = System.nanoTime();
    pump();
    watchLink(now);
    watchAnswer(now);
    if (finished) return;
    boolean busy = publishedFrames > readFrames || socketQueuedBytes > 0 || (endQueued && !endSent)
        || (!endQueued && now - lastAudioNanos < IDLE_NANOS);
    if (!busy && !endQueued) {
      // Then a frame or a stop after this look wakes the thread.
      asleep = true;
      busy = publishedFrames > readFrames || endAsked;
      if (busy) asleep = false;
    }
    long delay = busy ? TICK_MILLIS : WATCH_MILLIS;
    if (!busy && endSent) {
      long left = (lastHeardNanos + answerTimeoutMillis * 1000000L - now) / 1000000L + 1;
      delay = Math.max(1, Math.min(delay, left));
    }
    ticker = EventThread.schedule(tickTask, delay);
  }

  // A write that waits for room this long: nothing leaves the device.
  private void watchLink(long now) {
    if (finished) return;
    if (now - rateToNanos >= RATE_WINDOW_NANOS) {
      rateFromBytes = rateToBytes;
      rateFromNanos = rateToNanos;
      // What went into the socket less what a full buffer holds.
      rateToBytes = sockets.written() - sockets.heldInSocket(now);
      rateToNanos = now;
    }
    if (sockets.writeWaitNanos(now) <= maxWriteWaitMillis * 1000000L) return;
    // A full buffer drains in steps of a third or so, so on a link far
    // slower than the audio one step may take longer than the bound: a link
    // that has made writes wait before is named slow first.
    if (sockets.blockedWrites() > 0) {
      fail(NO_CODE, "the link is too slow for the audio, or went dead: nothing left for "
          + maxWriteWaitMillis / 1000 + " s" + linkSpeed());
    } else {
      fail(NO_CODE, "audio stopped leaving the device: the connection took nothing for "
          + maxWriteWaitMillis / 1000 + " s (the link is dead, the service stopped reading, or the link is"
          + " far too slow for the audio)");
    }
  }

  // What the link carried lately, in parentheses after a space, for an
  // error about a slow link; empty before there are two samples.
  private String linkSpeed() {
    if (!opened || rateFromNanos == 0) return "";
    long nanos = rateToNanos - rateFromNanos;
    long bytesPerSecond = Math.max(0, rateToBytes - rateFromBytes) * 1000000000L / Math.max(1, nanos);
    return String.format(Locale.ROOT, " (it took %.1f kB/s over %.0f s; the audio needs %.1f kB/s)",
        bytesPerSecond / 1000.0, nanos / 1e9, sampleRate * 2 / 1000.0);
  }

  // Sends the audio published so far, then the end marker once asked for
  // and the audio before it is out. Frames wait in the ring until the
  // connection is open.
  private void pump() {
    if (finished || !opened || refusedWatch != null) return;
    // The stop first: a stop seen here comes after every frame published
    // before it, so the marker never overtakes one.
    boolean endNow = endAsked;
    long published = publishedFrames;
    if (readFrames < published) lastAudioNanos = System.nanoTime();
    while (readFrames < published) {
      int size = ring.size(readFrames);
      ByteString bytes = ring.read(readBytes, size);
      readFrames++;
      readBytes += size;
      if (!socket.send(bytes)) {
        refused("cannot send: the connection is closing");
        break;
      }
    }
    socketQueuedBytes = socket.queueSize() + sockets.heldInSocket(System.nanoTime());
    takenBytes = readBytes;
    takenFrames = readFrames;
    if (endNow && !endQueued && refusedWatch == null) {
      endQueued = true;
      if (!socket.send(endMarker)) refused("cannot send the end marker: the connection is closing");
    }
  }

  // OkHttp refuses messages as soon as the connection has failed or is
  // closing, before its callback saying why reaches this thread. That
  // callback names the cause (a refused connect, the service's close), so the
  // session waits for it, and ends with `what` only if none comes.
  private void refused(final String what) {
    if (refusedWatch != null) return;
    refusedWatch = EventThread.schedule(new Runnable() {
      @Override
      public void run() {
        fail(NO_CODE, what);
      }
    }, REFUSED_GRACE_MILLIS);
  }

  // OkHttp tells nobody when a message has left; its queue running empty
  // after the marker, with no write under way, says it is in the socket.
  // From then on the service has its time to answer, and each message it
  // sends starts that time again.
  private void watchAnswer(long now) {
    if (finished || !endQueued || refusedWatch != null) return;
    if (!endSent) {
      if (socket.queueSize() > 0 || sockets.writing()) return;
      endSent = true;
      lastHeardNanos = now;
    }
    if (now - lastHeardNanos > answerTimeoutMillis * 1000000L) {
      fail(NO_CODE, (finalSeen ? "no close within " : "no answer within ")
          + answerTimeoutMillis / 1000 + " s of the last message after the end marker");
    }
  }

  private void opened(WebSocket ws) {
    if (ws != socket || finished) return;
    opened = true;
    if (openTimer != null) openTimer.cancel(false);
    lastAudioNanos = System.nanoTime();
    tick();
  }

  private void received(WebSocket ws, String message) {
    if (ws != socket || finished) return;
    lastHeardNanos = System.nanoTime();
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

  private void heard(WebSocket ws) {
    if (ws == socket) lastHeardNanos = System.nanoTime();
  }

  private void closing(WebSocket ws, int code, String reason) {
    if (ws != socket || finished) return;
    ws.close(NORMAL_CLOSURE, null);
    // After the whole answer, going away and a close without a code are
    // normal ends too.
    boolean normal = code == NORMAL_CLOSURE || code == GOING_AWAY || code == NO_STATUS_CODE;
    if (serviceReportedError || (normal && finalSeen)) {
      finish(code, reason);
    } else {
      fail(code, "the service closed the connection with " + code + describeReason(reason)
          + (finalSeen ? " after" : " before") + " its final answer");
    }
  }

  private void failed(WebSocket ws, Throwable t, String refusal) {
    if (ws != socket || finished) return;
    if (sockets.tripped() != null) {
      // Whatever a TLS layer made of it.
      fail(NO_CODE, "the service sent " + sockets.tripped());
    } else if (!opened && refusal != null) {
      fail(NO_CODE, "cannot connect to " + endpoint + ": the service refused the connection: " + refusal);
    } else if (!opened) {
      fail(NO_CODE, "cannot connect to " + endpoint + ": " + Failures.connectCause(t, sockets.sinceMessage()));
    } else if (t instanceof ProtocolException) {
      fail(NO_CLOSE_FRAME, "the service broke the WebSocket protocol ("
          + (finalSeen ? "after" : "before") + " its final answer): " + Failures.describe(t));
    } else if (Failures.isPongTimeout(t)) {
      long now = System.nanoTime();
      // Pings wait behind the audio: a link that still takes some, slowly
      // (the socket was full lately, or a second of audio waits), is slow, not
      // dead.
      if (sockets.blockedWithin(now, pingIntervalMillis * 1000000L) || socket.queueSize() > sampleRate * 2L) {
        fail(NO_CODE, "the link is too slow for the audio: a ping waited behind it for more than "
            + pingIntervalMillis / 1000 + " s" + linkSpeed());
      } else {
        fail(NO_CODE, "the service stopped answering pings: no pong within " + pingIntervalMillis / 1000
            + " s (the link is dead or the service hung)");
      }
    } else {
      fail(NO_CLOSE_FRAME, "the connection was lost without a close frame ("
          + (finalSeen ? "after" : "before") + " the final answer): " + Failures.describe(t));
    }
  }

  private void fail(int code, String message) {
    if (finished) return;
    String line = Failures.oneLine(message, 1000);
    // A service that reported its error has named the cause already.
    if (!serviceReportedError) {
      ExtensionControl.fire("error", object("service", service, "message", line));
    }
    finish(code, line);
  }

  // The one way a session ends: its closing event, then nothing more of it.
  private void finish(int code, String reason) {
    if (finished) return;
    finished = true;
    over = true;
    if (openTimer != null) openTimer.cancel(false);
    if (ticker != null) ticker.cancel(false);
    if (refusedWatch != null) refusedWatch.cancel(false);
    synchronized (inbox) {
      inboxClosed = true;
      inbox.notifyAll();
    }
    if (holder != null) holder.compareAndSet(this, null);
    // This thread reads it no more, and the caller writes it no more: over is
    // set, and the service's next start, under the plug-in's lock, comes after
    // any frame still on its way in.
    if (ring != null) ring.giveBack(spare);
    ExtensionControl.fire(service + "_closed", object("code", code, "reason", reason == null ? "" : reason));
    if (socket != null) {
      // OkHttp's writer thread keeps a VM alive until OkHttp shuts it down,
      // which it does once a close frame has gone both ways or the
      // connection has failed. A close queued here does either, even when
      // the service's close frame is read but not yet handled here, where a
      // cancel alone would leave the thread for good. A close frame just
      // queued gets its moment before the socket goes.
      final WebSocket ws = socket;
      try {
        ws.close(NORMAL_CLOSURE, null);
      } catch (RuntimeException e) {
        // Already shut down.
      }
      if (code == NO_CODE || code == NO_CLOSE_FRAME) {
        ws.cancel();
      } else {
        EventThread.schedule(new Runnable() {
          @Override
          public void run() {
            ws.cancel();
          }
        }, CLOSE_GRACE_MILLIS);
      }
    }
  }

  private static String object(String k1, Object v1, String k2, Object v2) {
    try {
      return new JSONObject().put(k1, v1).put(k2, v2).toString();
    } catch (JSONException e) {
      return "{}";  // only for a non-finite number, which none is
    }
  }

  private static String describeReason(String reason) {
    return reason == null || reason.isEmpty() ? "" : " (" + reason + ")";
  }

  // Whole keys are constants: a start reads nine and makes no string for them.
  static long setting(String key, long fallback) {
    try {
      String v = System.getProperty(key);
      if (v != null) return Math.max(0, Long.parseLong(v.trim()));
    } catch (RuntimeException e) {
      // A bad value keeps the default.
    }
    return fallback;
  }

  // One client for every session: its dispatcher threads are daemons, reads
  // are unbounded since a service may be silent while audio streams (pings
  // watch the link instead), and no redirect is followed, so nothing goes to
  // a host the app did not name.
  private static OkHttpClient client() {
    if (baseClient == null) {
      ThreadPoolExecutor calls = new ThreadPoolExecutor(0, Integer.MAX_VALUE, 60, TimeUnit.SECONDS,
          new SynchronousQueue<Runnable>(), EventThread.daemons("halvex-okhttp"));
      baseClient = new OkHttpClient.Builder()
          .dispatcher(new Dispatcher(calls))
          .readTimeout(0, TimeUnit.MILLISECONDS)
          // The session watches its writes itself; OkHttp's timeout would
          // wake a watchdog thread on every frame.
          .writeTimeout(0, TimeUnit.MILLISECONDS)
          .followRedirects(false)
          .followSslRedirects(false)
          .build();
    }
    return baseClient;
  }

  // --- OkHttp's threads: hand everything to the event thread ---------------

  // [OkHttp's reader thread] Waits while the event thread holds the most
  // messages it may; false once the session is over. One message always
  // fits, so none larger than the bound stalls.
  private boolean admit(long bytes) {
    synchronized (inbox) {
      while (!inboxClosed && pendingMessages > 0
          && (pendingMessages >= maxPendingMessages || pendingBytes + bytes > maxPendingBytes)) {
        try {
          inbox.wait();
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
          return false;
        }
      }
      if (inboxClosed) return false;
      pendingMessages++;
      pendingBytes += bytes;
      return true;
    }
  }

  // [event thread] One message was handed on: the reader may go on.
  private void delivered(long bytes) {
    synchronized (inbox) {
      pendingMessages--;
      pendingBytes -= bytes;
      inbox.notifyAll();
    }
  }

  @Override
  public void onOpen(final WebSocket ws, Response response) {
    sockets.messageDone();
    EventThread.post(new Runnable() {
      @Override
      public void run() {
        opened(ws);
      }
    });
  }

  @Override
  public void onMessage(final WebSocket ws, final String text) {
    sockets.messageDone();
    // What a String of it holds at most.
    final long bytes = 2L * text.length();
    if (!admit(bytes)) return;
    EventThread.post(new Runnable() {
      @Override
      public void run() {
        delivered(bytes);
        received(ws, text);
      }
    });
  }

  @Override
  public void onMessage(final WebSocket ws, ByteString bytes) {
    sockets.messageDone();
    if (!admit(0)) return;
    EventThread.post(new Runnable() {
      @Override
      public void run() {
        delivered(0);
        heard(ws);
      }
    });
  }

  @Override
  public void onClosing(final WebSocket ws, final int code, final String reason) {
    EventThread.post(new Runnable() {
      @Override
      public void run() {
        closing(ws, code, reason);
      }
    });
  }

  @Override
  public void onFailure(final WebSocket ws, final Throwable t, Response response) {
    // The answer's body is open only during this call.
    String answer = null;
    try {
      if (response != null) answer = Failures.refusal(response);
    } catch (Throwable e) {
      // Also an OkHttp or Okio older than the one built against: the failure
      // must still reach the event thread, or the session never closes. The
      // status is lost; the cause below still names the failure.
    }
    final String refusal = answer;
    EventThread.post(new Runnable() {
      @Override
      public void run() {
        failed(ws, t, refusal);
      }
    });
  }
}
