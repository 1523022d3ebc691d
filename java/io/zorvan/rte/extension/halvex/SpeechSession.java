package io.zorvan.rte.extension.halvex;

import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.WebSocket;
import java.nio.ByteBuffer;
import java.time.Duration;
import java.util.ArrayDeque;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CompletionException;
import java.util.concurrent.CompletionStage;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;

/**
 * One session with a speech service over a WebSocket: the options as the
 * first text message, the audio as binary messages, an end marker, then the
 * service's answers until it closes.
 *
 * Messages queue until the connection is open and go out one at a time, in
 * order: a WebSocket allows one send in flight. Every text message the
 * service sends is fired as an event; a session ends with exactly one
 * "<service>_closed" event, after an "error" event if it failed.
 */
final class SpeechSession implements WebSocket.Listener {
  private static final Duration CONNECT_TIMEOUT = Duration.ofSeconds(5);
  // How long the service may take to answer the end marker.
  private static final long ANSWER_TIMEOUT_SECONDS = 20;
  private static final Pattern ERROR_TYPE = Pattern.compile("\"type\"\\s*:\\s*\"error\"");
  private static HttpClient client;

  private final String service;
  private final ArrayDeque<Object> pending = new ArrayDeque<>();
  private final StringBuilder incoming = new StringBuilder();
  private WebSocket socket;
  private boolean sending;
  private boolean finished;

  private SpeechSession(String service) {
    this.service = service;
  }

  /** Starts connecting; failures arrive as events, never as exceptions. */
  static SpeechSession open(String service, String endpoint, String options) {
    SpeechSession session = new SpeechSession(service);
    session.pending.add(options);
    try {
      client()
          .newWebSocketBuilder()
          .connectTimeout(CONNECT_TIMEOUT)
          .buildAsync(URI.create(endpoint), session)
          .whenComplete(
              (ws, err) -> {
                if (err != null) {
                  session.fail("cannot connect to " + endpoint + ": " + describe(err));
                } else {
                  session.opened(ws);
                }
              });
    } catch (RuntimeException e) {
      session.fail("cannot connect to " + endpoint + ": " + describe(e));
    }
    return session;
  }

  /** Queues one frame; the caller's buffer is copied before this returns. */
  void sendAudio(ByteBuffer frame) {
    ByteBuffer copy = ByteBuffer.allocate(frame.remaining());
    copy.put(frame.duplicate()).flip();
    enqueue(copy);
  }

  /** Queues the end marker; the service answers it and closes. */
  void end(String marker) {
    enqueue(marker);
    CompletableFuture.delayedExecutor(ANSWER_TIMEOUT_SECONDS, TimeUnit.SECONDS)
        .execute(() -> fail("no answer within " + ANSWER_TIMEOUT_SECONDS + " s"));
  }

  /** Ends the session at once, without an answer. */
  void cancel(String reason) {
    if (abort()) ExtensionControl.fire(service + "_closed", closed(-1, reason));
  }

  private static synchronized HttpClient client() {
    if (client == null) client = HttpClient.newHttpClient();
    return client;
  }

  private void opened(WebSocket ws) {
    boolean late;
    synchronized (this) {
      late = finished;
      socket = ws;
    }
    if (late) {
      ws.abort();
    } else {
      pump();
    }
  }

  private void enqueue(Object message) {
    synchronized (this) {
      if (finished) return;
      pending.add(message);
    }
    pump();
  }

  // Sends queued messages while each completes at once; otherwise the
  // completion of the send in flight carries on.
  private void pump() {
    while (true) {
      Object next;
      WebSocket ws;
      synchronized (this) {
        if (socket == null || sending || finished || pending.isEmpty()) return;
        next = pending.poll();
        ws = socket;
        sending = true;
      }
      CompletableFuture<WebSocket> sent =
          next instanceof String
              ? ws.sendText((String) next, true)
              : ws.sendBinary((ByteBuffer) next, true);
      if (sent.isDone() && !sent.isCompletedExceptionally()) {
        synchronized (this) {
          sending = false;
        }
        continue;
      }
      sent.whenComplete(
          (w, err) -> {
            synchronized (this) {
              sending = false;
            }
            if (err != null) {
              fail("send failed: " + describe(err));
            } else {
              pump();
            }
          });
      return;
    }
  }

  // Finishes the session and drops its connection; false if it had finished already.
  private boolean abort() {
    WebSocket ws;
    synchronized (this) {
      if (finished) return false;
      finished = true;
      pending.clear();
      ws = socket;
    }
    if (ws != null) ws.abort();
    return true;
  }

  private void fail(String message) {
    if (!abort()) return;
    ExtensionControl.fire(
        "error", "{\"service\":" + Json.quote(service) + ",\"message\":" + Json.quote(message) + "}");
    ExtensionControl.fire(service + "_closed", closed(-1, message));
  }

  private static String closed(int code, String reason) {
    return "{\"code\":" + code + ",\"reason\":" + Json.quote(reason) + "}";
  }

  private static String describe(Throwable t) {
    while ((t instanceof CompletionException || t instanceof ExecutionException)
        && t.getCause() != null) {
      t = t.getCause();
    }
    String m = t.getMessage();
    return m != null && !m.isEmpty() ? t.getClass().getName() + ": " + m : t.getClass().getName();
  }

  @Override
  public CompletionStage<?> onText(WebSocket ws, CharSequence data, boolean last) {
    // Large messages arrive in parts.
    incoming.append(data);
    if (last) {
      String message = incoming.toString();
      incoming.setLength(0);
      boolean live;
      synchronized (this) {
        live = !finished;
      }
      if (live) {
        ExtensionControl.fire(
            ERROR_TYPE.matcher(message).find() ? "error" : service + "_result", message);
      }
    }
    ws.request(1);
    return null;
  }

  @Override
  public CompletionStage<?> onBinary(WebSocket ws, ByteBuffer data, boolean last) {
    ws.request(1);
    return null;
  }

  @Override
  public CompletionStage<?> onClose(WebSocket ws, int code, String reason) {
    synchronized (this) {
      if (finished) return null;
      finished = true;
      pending.clear();
    }
    ExtensionControl.fire(service + "_closed", closed(code, reason));
    return null;
  }

  @Override
  public void onError(WebSocket ws, Throwable error) {
    fail("connection failed: " + describe(error));
  }
}
