package io.zorvan.rte.extension.halvex;

import java.io.IOException;
import java.io.InterruptedIOException;
import java.net.ConnectException;
import java.net.ProtocolException;
import java.net.SocketTimeoutException;
import java.net.UnknownHostException;
import java.net.UnknownServiceException;
import java.security.cert.CertificateException;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.net.ssl.SSLException;
import javax.net.ssl.SSLPeerUnverifiedException;
import org.json.JSONException;
import org.json.JSONObject;

/**
 * Why the layer ended a session: its cause, the code of its "*_closed"
 * event, and one line for the people who read it. Every failure the layer
 * makes is made here, each cause's wording once.
 *
 * Thread rule: immutable; made on the event thread.
 */
final class Failure {
  /** The "*_closed" code of an end by this layer, not by the service. */
  static final int NO_CODE = -1;
  /** No close frame: the code the WebSocket protocol reserves for it. */
  static final int NO_CLOSE_FRAME = 1006;
  // OkHttp 3's cap on the header of an HTTP answer.
  static final long OKHTTP_HEADER_LIMIT = 256 * 1024;
  // The most of a message, and of a cause it quotes.
  static final int MESSAGE_CHARS = 1000;
  private static final int CAUSE_CHARS = 300;
  private static final Pattern ALT_NAMES = Pattern.compile("subjectAltNames:\\s*(\\[[^\\]\\n]*\\])");
  private static final Pattern CONTROL = Pattern.compile("[\\p{Cntrl}\\s]+");

  final Cause cause;
  final int code;
  final String message;

  private Failure(Cause cause, int code, String message) {
    this.cause = cause;
    this.code = code;
    this.message = oneLine(message, MESSAGE_CHARS);
  }

  private static Failure of(Cause cause, String message) {
    return new Failure(cause, NO_CODE, message);
  }

  /** A session step that found no room in the heap; made ahead, as it is needed when none is left. */
  static final Failure NO_HEAP = of(Cause.OUT_OF_MEMORY, "out of memory: no room in the heap for the session's next step");

  /** The "error" event's value: {"service","message","cause"}. */
  String event(String service) {
    try {
      return new JSONObject().put("service", service).put("message", message).put("cause", cause.key).toString();
    } catch (JSONException e) {
      return "{}";  // only for a non-finite number, which none is
    }
  }

  @Override
  public String toString() {
    return cause.key + " " + code + " " + message;
  }

  // --- The link ------------------------------------------------------------

  static Failure noPong(long pingSeconds) {
    return of(Cause.DEAD_LINK, "the service stopped answering pings: no pong within " + pingSeconds
        + " s (the link is dead or the service hung)");
  }

  static Failure pingBehindAudio(long pingSeconds, String speed) {
    return of(Cause.SLOW_LINK, "the link is too slow for the audio: a ping waited behind it for more than "
        + pingSeconds + " s" + speed);
  }

  /** Pings unanswered and nothing else back: the link carries nothing. */
  static Failure nothingCameBack(long seconds, String roundTrip) {
    return of(Cause.DEAD_LINK, "the link is dead: nothing came back for " + seconds
        + " s, and the service stopped answering pings" + parenthesised(roundTrip));
  }

  /** Without pings: a write waits for room and nothing came back. */
  static Failure nothingLeft(long seconds, String roundTrip) {
    return of(Cause.DEAD_LINK, "audio stopped leaving the device: the connection took nothing and nothing came"
        + " back for " + seconds + " s (the link is dead, or the service stopped reading" + roundTrip + ")");
  }

  /** What the link delivered over a window is less than the audio needs. */
  static Failure tooSlow(String speed) {
    return of(Cause.SLOW_LINK, "the link is too slow for the audio" + speed);
  }

  /** Without pings: no answer, and the end marker went into a socket that was full. */
  static Failure markerInFullSocket(long seconds, String speed) {
    return of(Cause.SLOW_LINK, "the link is too slow for the audio: the end marker went into a full socket "
        + seconds + " s ago and may not have reached the service yet" + speed);
  }

  // "; round trip R s" as " (round trip R s)".
  private static String parenthesised(String roundTrip) {
    return roundTrip.isEmpty() ? "" : " (" + roundTrip.substring(2) + ")";
  }

  static Failure queueFull(long seconds, String speed) {
    return of(Cause.QUEUE_FULL, "more than " + seconds + " s of audio waiting to be sent"
        + (speed.isEmpty() ? "" : ": the link is too slow for the audio" + speed));
  }

  static Failure noAnswer(boolean finalSeen, long answerSeconds) {
    return of(Cause.NO_ANSWER, (finalSeen ? "no close within " : "no answer within ")
        + answerSeconds + " s of the last message after the end marker");
  }

  // --- The connection once open ---------------------------------------------

  /** The service's close, when it is no normal end. */
  static Failure closedBy(int code, String reason, boolean finalSeen) {
    // A service going away, restarting or busy before its answer: another
    // connection may get it.
    boolean again = !finalSeen && (code == Connection.GOING_AWAY || code == Connection.SERVICE_RESTART
        || code == Connection.TRY_AGAIN_LATER);
    return new Failure(again ? Cause.GOING_AWAY : Cause.CLOSED, code, "the service closed the connection with "
        + code + (reason == null || reason.isEmpty() ? "" : " (" + reason + ")")
        + (finalSeen ? " after" : " before") + " its final answer");
  }

  static Failure protocol(Throwable t, boolean finalSeen) {
    // OkHttp 3 predates the codes for a restart and for "try again later"
    // and refuses a close frame with either as reserved: that is the
    // service's close all the same.
    String m = String.valueOf(t.getMessage());
    for (int code : new int[] {Connection.SERVICE_RESTART, Connection.TRY_AGAIN_LATER}) {
      if (m.equals("Code " + code + " is reserved and may not be used.")) return closedBy(code, null, finalSeen);
    }
    return new Failure(Cause.PROTOCOL, NO_CLOSE_FRAME, "the service broke the WebSocket protocol ("
        + (finalSeen ? "after" : "before") + " its final answer): " + describe(t));
  }

  static Failure lost(Throwable t, boolean finalSeen) {
    return new Failure(Cause.LOST, NO_CLOSE_FRAME, "the connection was lost without a close frame ("
        + (finalSeen ? "after" : "before") + " the final answer): " + describe(t));
  }

  /** OkHttp refused a message and named no cause in time. */
  static Failure cannotSend(boolean endMarker) {
    return of(Cause.LOST, endMarker ? "cannot send the end marker: the connection is closing"
        : "cannot send: the connection is closing");
  }

  static Failure incomingCap(String tripped) {
    return of(Cause.INCOMING_CAP, "the service sent " + tripped);
  }

  /** The service's answer to the upgrade named an extension the layer did not offer. */
  static final class UnofferedExtension extends ProtocolException {
    private static final long serialVersionUID = 1L;

    UnofferedExtension(String header) {
      super(header);
    }
  }

  /** Whether OkHttp gave up on the connection because a ping went unanswered. */
  static boolean isPongTimeout(Throwable t) {
    return t instanceof SocketTimeoutException && String.valueOf(t.getMessage()).startsWith("sent ping");
  }

  /**
   * The last loss of a session that could not be resumed: its cause and
   * code, with the tries made and the audio the service never confirmed.
   */
  static Failure notResumed(Failure last, int tries, long seconds, long undeliveredMillis) {
    // The tally first: the last message may be long enough to be cut.
    return new Failure(last.cause, last.code, "not resumed after " + tries + (tries == 1 ? " try" : " tries")
        + " in " + seconds + " s, " + undeliveredMillis + " ms of audio not delivered: " + last.message);
  }

  /** The app moved the session and no connection came of it. */
  static Failure moved() {
    return of(Cause.LOST, "the connection was left for a new network, and no new one opened");
  }

  // --- Before the connection --------------------------------------------------

  static Failure outOfMemory(long bytes) {
    return of(Cause.OUT_OF_MEMORY, "out of memory: no room for " + bytes + " bytes of audio");
  }

  static Failure badOptions(Throwable t) {
    return of(Cause.BAD_OPTIONS, "cannot make the session options: " + describe(t));
  }

  // Where a connect went, as an error says it.
  private static String cannotConnect(String endpoint) {
    return "cannot connect to " + shown(endpoint) + ": ";
  }

  /**
   * The endpoint with its credentials masked: the userinfo, and each value
   * of the query (an item without a name is a value), as "***". Whatever the
   * app gave, URL or not.
   */
  static String shown(String endpoint) {
    int authority = endpoint.indexOf("://");
    authority = authority < 0 ? 0 : authority + 3;
    int query = endpoint.indexOf('?', authority);
    int fragment = endpoint.indexOf('#', authority);
    if (fragment >= 0 && query > fragment) query = -1;
    int end = query >= 0 ? query : fragment >= 0 ? fragment : endpoint.length();
    int path = authority;
    while (path < end && endpoint.charAt(path) != '/') path++;
    int at = endpoint.lastIndexOf('@', path - 1);
    StringBuilder out = new StringBuilder(endpoint.length());
    if (at >= authority) {
      out.append(endpoint, 0, authority).append("***").append(endpoint, at, end);
    } else {
      out.append(endpoint, 0, end);
    }
    if (query >= 0) {
      int queryEnd = fragment > query ? fragment : endpoint.length();
      out.append('?');
      String[] items = endpoint.substring(query + 1, queryEnd).split("&", -1);
      for (int i = 0; i < items.length; i++) {
        if (i > 0) out.append('&');
        int equals = items[i].indexOf('=');
        if (equals >= 0) {
          out.append(items[i], 0, equals + 1).append(items[i].length() > equals + 1 ? "***" : "");
        } else if (!items[i].isEmpty()) {
          out.append("***");
        }
      }
      end = queryEnd;
    }
    return out.append(endpoint, end, endpoint.length()).toString();
  }

  static Failure badEndpoint(String endpoint) {
    return of(Cause.BAD_ENDPOINT, cannotConnect(endpoint) + "not a ws:// or wss:// URL");
  }

  static Failure placeholder(String endpoint, String host) {
    return of(Cause.PLACEHOLDER_HOST, cannotConnect(endpoint) + host
        + " is a placeholder; build the plug-in with the CMake options HALVEX_ASR_HOST and"
        + " HALVEX_EVAL_HOST set to the services' host names, or give \"host\" in the init property");
  }

  static Failure upgradeTimedOut(String endpoint, long seconds, String roundTrip) {
    return of(Cause.CONNECT_TIMEOUT, cannotConnect(endpoint) + "timed out (no answer within "
        + seconds + " s" + roundTrip + ")");
  }

  static Failure refused(String endpoint, Refusal refusal) {
    return of(refusal.redirect() ? Cause.REDIRECT : Cause.REFUSED,
        cannotConnect(endpoint) + "the service refused the connection: " + refusal.text);
  }

  /** A connect that got no HTTP answer; `bytesRead` of the answer so far. */
  static Failure connectFailed(String endpoint, Throwable t, long bytesRead) {
    String to = cannotConnect(endpoint);
    if (t instanceof UnknownServiceException && String.valueOf(t.getMessage()).contains("CLEARTEXT")) {
      return of(Cause.CLEARTEXT, to + "cleartext ws:// is not permitted by the app's network security policy ("
          + describe(t) + ")");
    }
    if (t instanceof UnknownHostException) return of(Cause.UNKNOWN_HOST, to + "unknown host (" + describe(t) + ")");
    if (t instanceof ConnectException) return of(Cause.CONNECT_REFUSED, to + "connection refused (" + describe(t) + ")");
    if (t instanceof SSLPeerUnverifiedException) {
      String host = hostNotVerified(t.getMessage());
      if (host != null) {
        return of(Cause.TLS_WRONG_NAME, to + "TLS failed: the certificate is not for " + host + " ("
            + certificateNames(t) + ")");
      }
    }
    if (t instanceof SSLException) {
      Throwable cert = causeOf(t, CertificateException.class);
      if (cert != null) {
        return of(Cause.TLS_UNTRUSTED, to + "TLS failed: the certificate is not trusted (" + describe(cert) + ")");
      }
      return of(Cause.TLS_FAILED, to + "TLS failed (" + describe(t) + ")");
    }
    if (t instanceof UnofferedExtension) {
      // RFC 6455 section 9.1: a client fails a connection whose answer names an
      // extension it did not ask for; the layer asks for none.
      return of(Cause.UNOFFERED_EXTENSION, to + "the service's answer names an extension the layer did not offer"
          + " (Sec-WebSocket-Extensions: " + oneLine(String.valueOf(t.getMessage()), CAUSE_CHARS) + ")");
    }
    if (t instanceof InterruptedIOException) return of(Cause.CONNECT_TIMEOUT, to + "timed out (" + describe(t) + ")");
    if (t instanceof ProtocolException) return of(Cause.PROTOCOL, to + "not a WebSocket service (" + describe(t) + ")");
    // OkHttp reports a header past its limit as an early end of the answer.
    if (bytesRead >= OKHTTP_HEADER_LIMIT && t instanceof IOException) {
      return of(Cause.PROTOCOL, to + "the answer to the upgrade has a header over OkHttp's limit of "
          + OKHTTP_HEADER_LIMIT + " bytes");
    }
    // An early end, a reset: the service went during the handshake.
    if (t instanceof IOException) {
      return of(Cause.LOST, to + "the connection was closed during the handshake (" + describe(t) + ")");
    }
    return of(Cause.CONNECT_FAILED, to + "failed (" + describe(t) + ")");
  }

  // OkHttp says "Hostname H not verified:" and lists the certificate over lines.
  private static String hostNotVerified(String message) {
    if (message == null || !message.startsWith("Hostname ")) return null;
    int end = message.indexOf(" not verified");
    return end > 9 ? message.substring(9, end) : null;
  }

  private static String certificateNames(Throwable t) {
    Matcher m = ALT_NAMES.matcher(String.valueOf(t.getMessage()));
    return m.find() ? "it is for " + m.group(1) : describe(t);
  }

  private static Throwable causeOf(Throwable t, Class<? extends Throwable> type) {
    for (int i = 0; t != null && i < 16; t = t.getCause(), i++) {
      if (type.isInstance(t)) return t;
    }
    return null;
  }

  // --- Text ------------------------------------------------------------------

  /** The class and message of what was thrown, on one line. */
  static String describe(Throwable t) {
    String m = t.getMessage();
    String text = m != null && !m.isEmpty() ? t.getClass().getName() + ": " + m : t.getClass().getName();
    return oneLine(text, CAUSE_CHARS);
  }

  /** Runs of control characters and white space folded to one space, cut at `max` characters. */
  static String oneLine(String text, int max) {
    String line = CONTROL.matcher(text).replaceAll(" ").trim();
    return line.length() <= max ? line : line.substring(0, max) + "...";
  }
}
