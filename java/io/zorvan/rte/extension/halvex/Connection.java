package io.zorvan.rte.extension.halvex;

import java.util.concurrent.TimeUnit;
import okhttp3.HttpUrl;
import okhttp3.OkHttpClient;
import okhttp3.Request;
import okhttp3.Response;
import okhttp3.WebSocket;
import okhttp3.WebSocketListener;
import okio.ByteString;

/**
 * One connection to a service: OkHttp's WebSocket on the layer's sockets,
 * its listener, which hands every callback to the event thread through the
 * bounded inbox, and its close. A session holds one at a time; what comes
 * from a connection the session has left goes nowhere.
 *
 * Thread rule: made, opened, written and left on the event thread; the
 * listener's methods run on OkHttp's threads and only hand over; the
 * figures (LinkWatch.Figures) are the socket's, readable on any thread.
 */
final class Connection extends WebSocketListener implements AudioHandoff.Sink, LinkWatch.Figures {
  /** What a connection tells its session, each on the event thread. */
  interface Events {
    void opened(Connection c);

    void received(Connection c, String text);

    /** A binary message: only that the service is there. */
    void heard(Connection c);

    void closing(Connection c, int code, String reason);

    /** `refusal`: what the service answered instead of the upgrade, or null. */
    void failed(Connection c, Throwable t, Refusal refusal);
  }

  static final int NORMAL_CLOSURE = 1000;
  static final int GOING_AWAY = 1001;
  // What OkHttp reports for a close frame that has no code.
  static final int NO_STATUS_CODE = 1005;
  static final int SERVICE_RESTART = 1012;
  static final int TRY_AGAIN_LATER = 1013;
  // How long the service has to take our close frame before the socket goes.
  private static final long CLOSE_GRACE_MILLIS = 1000;

  private final Events events;
  private final Settings settings;
  private final IncomingCap incoming;
  private final WriteWatch writes = new WriteWatch();
  private final LinkActivity activity = new LinkActivity();
  private final SessionSocketFactory sockets;
  private final Inbox inbox;
  private final LinkWatch watch;
  private WebSocket socket;  // event thread only
  private Pings pings;  // event thread only; null: none of the layer's own

  /** `watch` judges this connection's link and says how far it may write ahead. */
  Connection(Settings settings, Events events, LinkWatch watch) {
    this.events = events;
    this.settings = settings;
    this.watch = watch;
    this.incoming = new IncomingCap(settings.get(Settings.Key.MAX_INCOMING_MESSAGE_BYTES));
    this.sockets = new SessionSocketFactory(incoming, writes, activity,
        (int) settings.get(Settings.Key.SEND_BUFFER_BYTES));
    this.inbox = new Inbox(settings.get(Settings.Key.MAX_PENDING_MESSAGES),
        settings.get(Settings.Key.MAX_PENDING_MESSAGE_BYTES));
  }

  /**
   * [event thread] Connects; `optionsText` is held by OkHttp until the
   * upgrade succeeds: an answer that is not one (a redirect among them)
   * fails the connection and nothing is sent.
   */
  void open(HttpUrl url, String optionsText) {
    long pingMillis = settings.millis(Settings.Key.PING_INTERVAL_SECONDS);
    // The layer's own pings where OkHttp lets it, else OkHttp's pinger.
    boolean own = pingMillis > 0 && Pings.available();
    OkHttpClient client = TlsMetering.over(SharedClient.get().newBuilder(), incoming, url.isHttps())
        .socketFactory(sockets)
        .connectTimeout(settings.millis(Settings.Key.CONNECT_TIMEOUT_SECONDS), TimeUnit.MILLISECONDS)
        .pingInterval(own ? 0 : pingMillis, TimeUnit.MILLISECONDS)
        .build();
    socket = client.newWebSocket(new Request.Builder().url(url).build(), this);
    if (own) pings = Pings.of(socket, writes);
    socket.send(optionsText);
  }

  /** [event thread] Whether OkHttp's own pinger watches the link (the layer cannot ping itself). */
  boolean okHttpPings() {
    return pings == null && settings.get(Settings.Key.PING_INTERVAL_SECONDS) > 0;
  }

  /** [any thread] When the TCP connect completed, and its round trip, in ns; 0 before. */
  long connectedNanos() {
    return activity.connectedNanos();
  }

  /** [event thread] Answers the service's close frame with ours. */
  void answerClose() {
    socket.close(NORMAL_CLOSURE, null);
  }

  /**
   * [event thread] Leaves the connection: nothing more is admitted, a close
   * frame is queued and the socket cancelled, at once (`now`) or after the
   * close frame's grace. OkHttp's writer thread keeps a VM alive until
   * OkHttp shuts it down, which it does once a close frame has gone both ways
   * or the connection has failed: a close queued here does either, even when
   * the service's close frame is read but not yet handled here, where a
   * cancel alone would leave the thread for good.
   */
  void leave(boolean now) {
    inbox.close();
    if (socket == null) return;
    final WebSocket ws = socket;
    try {
      ws.close(NORMAL_CLOSURE, null);
    } catch (RuntimeException e) {
      // Already shut down.
    }
    if (now) {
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

  /** [any thread] What crossed the incoming cap, in words; null while nothing has. */
  String tripped() {
    return incoming.tripped();
  }

  /** [any thread] Bytes read since the last complete message. */
  long sinceMessage() {
    return incoming.sinceMessage();
  }

  /** [any thread] The messages read and not yet delivered. */
  Inbox inbox() {
    return inbox;
  }

  // --- AudioHandoff.Sink, on the event thread -----------------------------------

  @Override
  public boolean send(ByteString frame) {
    return socket.send(frame);
  }

  @Override
  public boolean send(String text) {
    return socket.send(text);
  }

  /** What OkHttp's queue holds and what the socket took that has not reached the service, as far as is known. */
  @Override
  public long queuedBytes(long now) {
    return socket.queueSize() + watch.unconfirmed(this, now);
  }

  @Override
  public long room(long now) {
    long allowed = watch.allowance(this);
    return allowed == Long.MAX_VALUE ? allowed : Math.min(allowed - queuedBytes(now), watch.perTick(this, 0));
  }

  // --- LinkWatch.Figures ------------------------------------------------------

  @Override
  public long written() {
    return writes.written();
  }

  @Override
  public long heldInSocket(long now) {
    return writes.heldInSocket(now);
  }

  @Override
  public long writeWaitNanos(long now) {
    return writes.writeWaitNanos(now);
  }

  @Override
  public boolean blockedWithin(long now, long nanos) {
    return writes.blockedWithin(now, nanos);
  }

  @Override
  public long lastUnblockedNanos() {
    return writes.lastUnblockedNanos();
  }

  @Override
  public long lastReadNanos() {
    return activity.lastReadNanos();
  }

  @Override
  public long connectRoundTripNanos() {
    return activity.connectRoundTripNanos();
  }

  @Override
  public LinkWatch.Pinger pinger() {
    return pings;
  }

  @Override
  public boolean writing() {
    return writes.writing();
  }

  @Override
  public long queueSize() {
    return socket.queueSize();
  }

  // --- OkHttp's threads: hand everything to the event thread ------------------

  @Override
  public void onOpen(final WebSocket ws, Response response) {
    incoming.messageDone();
    final String extensions = response.header("Sec-WebSocket-Extensions");
    if (extensions != null && !extensions.trim().isEmpty()) {
      // Posted before the cancel, whose own failure ("Socket closed") comes
      // after it and finds the session over.
      EventThread.post(new Runnable() {
        @Override
        public void run() {
          events.failed(Connection.this, new Failure.UnofferedExtension(extensions), null);
        }
      });
      // Before OkHttp writes anything: the options never reach such a service.
      ws.cancel();
      return;
    }
    EventThread.post(new Runnable() {
      @Override
      public void run() {
        events.opened(Connection.this);
      }
    });
  }

  @Override
  public void onMessage(WebSocket ws, final String text) {
    incoming.messageDone();
    // What a String of it holds at most.
    final long bytes = 2L * text.length();
    if (!inbox.admit(bytes)) return;
    EventThread.post(new Runnable() {
      @Override
      public void run() {
        inbox.delivered(bytes);
        events.received(Connection.this, text);
      }
    });
  }

  @Override
  public void onMessage(WebSocket ws, ByteString bytes) {
    incoming.messageDone();
    if (!inbox.admit(0)) return;
    EventThread.post(new Runnable() {
      @Override
      public void run() {
        inbox.delivered(0);
        events.heard(Connection.this);
      }
    });
  }

  @Override
  public void onClosing(WebSocket ws, final int code, final String reason) {
    EventThread.post(new Runnable() {
      @Override
      public void run() {
        events.closing(Connection.this, code, reason);
      }
    });
  }

  @Override
  public void onFailure(WebSocket ws, final Throwable t, Response response) {
    // The answer's body is open only during this call.
    Refusal answer = null;
    try {
      if (response != null) answer = Refusal.of(response);
    } catch (Throwable e) {
      // Also an OkHttp or Okio older than the one built against: the failure
      // must still reach the event thread, or the session never closes. The
      // status is lost; the cause still names the failure.
    }
    final Refusal refusal = answer;
    EventThread.post(new Runnable() {
      @Override
      public void run() {
        events.failed(Connection.this, t, refusal);
      }
    });
  }
}
