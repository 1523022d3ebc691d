package io.zorvan.rte.extension.halvex;

import java.io.EOFException;
import java.io.InterruptedIOException;
import java.net.ConnectException;
import java.net.ProtocolException;
import java.net.SocketException;
import java.net.UnknownHostException;
import java.nio.ByteBuffer;
import java.util.Locale;
import java.util.concurrent.Callable;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import java.util.regex.Pattern;
import javax.net.ssl.SSLException;
import okhttp3.Dispatcher;
import okhttp3.HttpUrl;
import okhttp3.OkHttpClient;
import okhttp3.Request;
import okhttp3.Response;
import okhttp3.WebSocket;
import okhttp3.WebSocketListener;
import okio.ByteString;

/**
 * One session with a speech service over a WebSocket: the options as the
 * first text message, the audio as binary messages, an end marker, then the
 * service's answers until it closes.
 *
 * The caller's side (start, sendAudio, end, cancel) only queues; everything
 * else, OkHttp's callbacks included, runs on the event thread. A session ends
 * with exactly one "<service>_closed" event, and with an "error" event before
 * it whenever it did not end with the service's final answer and a normal
 * close.
 */
final class SpeechSession extends WebSocketListener {
  // Defaults of the limits; each can be set by a system property of the same
  // name under "io.zorvan.halvex." (read when a session starts).
  static final long CONNECT_TIMEOUT_SECONDS = 10;
  static final long ANSWER_TIMEOUT_SECONDS = 20;
  static final long MAX_QUEUED_AUDIO_SECONDS = 30;
  static final long MAX_INCOMING_MESSAGE_BYTES = 1 << 20;
  // How often the session looks whether its end marker has left.
  private static final long END_POLL_MILLIS = 20;
  // How long a refused send waits for OkHttp's callback that names the cause.
  private static final long REFUSED_GRACE_MILLIS = 2000;
  private static final int NORMAL_CLOSURE = 1000;
  // No close frame: the code the WebSocket protocol reserves for it.
  private static final int NO_CLOSE_FRAME = 1006;
  // Ended by this layer, not by the service.
  private static final int NO_CODE = -1;
  private static final Pattern ERROR_TYPE = Pattern.compile("\"type\"\\s*:\\s*\"error\"");
  private static final Pattern FINAL_TYPE = Pattern.compile("\"type\"\\s*:\\s*\"(?:final|result)\"");

  private static OkHttpClient baseClient;  // event thread only

  private final String service;
  private final String endpoint;
  private final Callable<String> options;
  private final long connectTimeoutMillis = setting("connectTimeoutSeconds", CONNECT_TIMEOUT_SECONDS) * 1000;
  private final long answerTimeoutMillis = setting("answerTimeoutSeconds", ANSWER_TIMEOUT_SECONDS) * 1000;
  private final long maxQueuedSeconds = setting("maxQueuedAudioSeconds", MAX_QUEUED_AUDIO_SECONDS);
  private final long maxQueuedBytes;
  private final int sampleRate;
  private final CappedSocketFactory sockets =
      new CappedSocketFactory(setting("maxIncomingMessageBytes", MAX_INCOMING_MESSAGE_BYTES));

  // Audio accepted from the caller and not yet handed to the socket.
  private final AtomicLong queuedBytes = new AtomicLong();
  private final AtomicBoolean overflowPosted = new AtomicBoolean();
  // What OkHttp's own queue held after the last frame went to it.
  private volatile long socketQueuedBytes;
  private volatile boolean over;  // lets the caller skip frames of a finished session

  // Event thread only.
  private WebSocket socket;
  private boolean opened;
  private boolean finished;
  private boolean endQueued;
  private boolean endSent;
  private boolean finalSeen;
  private boolean serviceReportedError;
  private long lastHeardNanos;
  private ScheduledFuture<?> openTimer;
  private ScheduledFuture<?> endWatch;
  private ScheduledFuture<?> refusedWatch;

  private SpeechSession(String service, String endpoint, Callable<String> options, int sampleRate) {
    this.service = service;
    this.endpoint = endpoint;
    this.options = options;
    this.sampleRate = sampleRate;
    this.maxQueuedBytes = maxQueuedSeconds * sampleRate * 2;  // 16-bit mono
  }

  /**
   * [load] Runs the caller's side once on a session that never connects, so
   * the classes a helper call needs are loaded now, when the plug-in is, and
   * not on the first call from the plug-in's threads.
   */
  static void warmUp() {
    final SpeechSession s = new SpeechSession("", "", null, 16000);
    s.finished = true;  // published to the event thread by the posts below
    s.sendAudio(ByteBuffer.allocateDirect(2));
    s.end("");
    s.cancel("");
    new Json.Obj().put("", "").put("", 0).put("", true).members("{}").toString();
  }

  /** [caller thread] A new session; its options are made and sent, and it connects, on the event thread. */
  static SpeechSession start(String service, String endpoint, Callable<String> options, int sampleRate) {
    final SpeechSession s = new SpeechSession(service, endpoint, options, sampleRate);
    EventThread.post(new Runnable() {
      @Override
      public void run() {
        s.connect();
      }
    });
    return s;
  }

  /** [audio thread] Copies the frame and queues it; nothing more. */
  void sendAudio(ByteBuffer frame) {
    if (over) return;
    final int size = frame.remaining();
    // What this layer holds and what OkHttp held when last asked, together.
    if (queuedBytes.get() + socketQueuedBytes + size > maxQueuedBytes) {
      if (overflowPosted.compareAndSet(false, true)) {
        EventThread.post(new Runnable() {
          @Override
          public void run() {
            fail(NO_CODE, "more than " + maxQueuedSeconds + " s of audio waiting to be sent");
          }
        });
      }
      return;
    }
    queuedBytes.addAndGet(size);
    final ByteString copy = ByteString.of(frame.duplicate());
    EventThread.post(new Runnable() {
      @Override
      public void run() {
        queuedBytes.addAndGet(-size);
        sendFrame(copy);
      }
    });
  }

  /** [any thread] Audio accepted and not yet sent, in milliseconds; 0 once the session is over. */
  long pendingAudioMillis() {
    if (over) return 0;
    return (queuedBytes.get() + socketQueuedBytes) * 1000 / (sampleRate * 2L);
  }

  /** [caller thread] Queues the end marker; the service answers it and closes. */
  void end(final String marker) {
    EventThread.post(new Runnable() {
      @Override
      public void run() {
        sendEnd(marker);
      }
    });
  }

  /** [caller thread] Ends the session without waiting for an answer. */
  void cancel(final String reason) {
    over = true;
    EventThread.post(new Runnable() {
      @Override
      public void run() {
        if (finished) return;
        finish(NO_CODE, reason);
        if (socket != null) socket.cancel();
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
      fail(NO_CODE, "cannot make the session options: " + describe(e));
      return;
    }
    OkHttpClient client = client().newBuilder()
        .socketFactory(sockets)
        .connectTimeout(connectTimeoutMillis, TimeUnit.MILLISECONDS)
        .build();
    socket = client.newWebSocket(new Request.Builder().url(url).build(), this);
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

  private void sendFrame(ByteString frame) {
    if (finished) return;
    if (!socket.send(frame)) {
      refused("cannot send: the connection is closing");
      return;
    }
    socketQueuedBytes = socket.queueSize();
  }

  private void sendEnd(String marker) {
    if (finished || endQueued) return;
    endQueued = true;
    if (!socket.send(marker)) {
      refused("cannot send the end marker: the connection is closing");
      return;
    }
    // OkHttp tells nobody when a message has left; its queue running empty
    // after the marker says so. From then on the service has its time to
    // answer, and each message it sends starts that time again.
    endWatch = EventThread.every(new Runnable() {
      @Override
      public void run() {
        watchAnswer();
      }
    }, END_POLL_MILLIS);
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

  private void watchAnswer() {
    if (finished) return;
    if (!endSent) {
      if (socket.queueSize() > 0) return;
      endSent = true;
      lastHeardNanos = System.nanoTime();
    }
    if (System.nanoTime() - lastHeardNanos > answerTimeoutMillis * 1000000L) {
      fail(NO_CODE, (finalSeen ? "no close within " : "no answer within ")
          + answerTimeoutMillis / 1000 + " s of the last message after the end marker");
    }
  }

  private void opened(WebSocket ws) {
    if (ws != socket || finished) return;
    opened = true;
    if (openTimer != null) openTimer.cancel(false);
  }

  private void received(WebSocket ws, String message) {
    if (ws != socket || finished) return;
    lastHeardNanos = System.nanoTime();
    if (ERROR_TYPE.matcher(message).find()) {
      serviceReportedError = true;
      ExtensionControl.fire("error", message);
      return;
    }
    if (FINAL_TYPE.matcher(message).find()) finalSeen = true;
    ExtensionControl.fire(service + "_result", message);
  }

  private void heard(WebSocket ws) {
    if (ws == socket) lastHeardNanos = System.nanoTime();
  }

  private void closing(WebSocket ws, int code, String reason) {
    if (ws != socket || finished) return;
    ws.close(NORMAL_CLOSURE, null);
    if (serviceReportedError || (code == NORMAL_CLOSURE && finalSeen)) {
      finish(code, reason);
    } else {
      fail(code, "the service closed the connection with " + code + describeReason(reason)
          + (finalSeen ? " after" : " before") + " its final answer");
    }
  }

  private void failed(WebSocket ws, Throwable t) {
    if (ws != socket || finished) return;
    if (t instanceof CappedSocketFactory.MessageTooLarge) {
      fail(NO_CODE, "the service sent " + t.getMessage());
    } else if (!opened) {
      fail(NO_CODE, "cannot connect to " + endpoint + ": " + connectCause(t));
    } else {
      fail(NO_CLOSE_FRAME, "the connection was lost without a close frame ("
          + (finalSeen ? "after" : "before") + " the final answer): " + describe(t));
    }
  }

  private void fail(int code, String message) {
    if (finished) return;
    // A service that reported its error has named the cause already.
    if (!serviceReportedError) {
      ExtensionControl.fire("error", new Json.Obj()
          .put("service", service)
          .put("message", message)
          .toString());
    }
    finish(code, message);
    if (socket != null) socket.cancel();
  }

  private void finish(int code, String reason) {
    if (finished) return;
    finished = true;
    over = true;
    if (openTimer != null) openTimer.cancel(false);
    if (endWatch != null) endWatch.cancel(false);
    if (refusedWatch != null) refusedWatch.cancel(false);
    ExtensionControl.fire(service + "_closed", new Json.Obj()
        .put("code", code)
        .put("reason", reason)
        .toString());
  }

  private static String describeReason(String reason) {
    return reason == null || reason.isEmpty() ? "" : " (" + reason + ")";
  }

  // The four causes an app can act on, then what was thrown.
  private static String connectCause(Throwable t) {
    String cause;
    if (t instanceof UnknownHostException) {
      cause = "unknown host";
    } else if (t instanceof ConnectException) {
      cause = "connection refused";
    } else if (t instanceof InterruptedIOException) {
      cause = "timed out";
    } else if (t instanceof SSLException) {
      cause = "TLS failed";
    } else if (t instanceof ProtocolException) {
      cause = "not a WebSocket service";
    } else if (t instanceof EOFException || t instanceof SocketException) {
      cause = "the connection was closed during the handshake";
    } else {
      cause = "failed";
    }
    return cause + " (" + describe(t) + ")";
  }

  private static String describe(Throwable t) {
    String m = t.getMessage();
    return m != null && !m.isEmpty() ? t.getClass().getName() + ": " + m : t.getClass().getName();
  }

  private static long setting(String name, long fallback) {
    try {
      String v = System.getProperty("io.zorvan.halvex." + name);
      if (v != null) return Math.max(0, Long.parseLong(v.trim()));
    } catch (RuntimeException e) {
      // A bad value keeps the default.
    }
    return fallback;
  }

  // One client for every session: its dispatcher threads are daemons, and
  // reads are unbounded since a service may be silent while audio streams.
  private static OkHttpClient client() {
    if (baseClient == null) {
      ThreadPoolExecutor calls = new ThreadPoolExecutor(0, Integer.MAX_VALUE, 60, TimeUnit.SECONDS,
          new SynchronousQueue<Runnable>(), EventThread.daemons("halvex-okhttp"));
      baseClient = new OkHttpClient.Builder()
          .dispatcher(new Dispatcher(calls))
          .readTimeout(0, TimeUnit.MILLISECONDS)
          .build();
    }
    return baseClient;
  }

  // --- OkHttp's threads: hand everything to the event thread ---------------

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
    EventThread.post(new Runnable() {
      @Override
      public void run() {
        received(ws, text);
      }
    });
  }

  @Override
  public void onMessage(final WebSocket ws, ByteString bytes) {
    sockets.messageDone();
    EventThread.post(new Runnable() {
      @Override
      public void run() {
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
    EventThread.post(new Runnable() {
      @Override
      public void run() {
        failed(ws, t);
      }
    });
  }
}
