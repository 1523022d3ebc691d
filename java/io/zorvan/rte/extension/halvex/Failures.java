package io.zorvan.rte.extension.halvex;

import java.io.IOException;
import java.io.InterruptedIOException;
import java.net.ConnectException;
import java.net.ProtocolException;
import java.net.SocketTimeoutException;
import java.net.UnknownHostException;
import java.net.UnknownServiceException;
import java.nio.charset.StandardCharsets;
import java.security.cert.CertificateException;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.net.ssl.SSLException;
import javax.net.ssl.SSLPeerUnverifiedException;
import okhttp3.HttpUrl;
import okhttp3.Response;
import okhttp3.ResponseBody;
import okio.Buffer;
import okio.BufferedSource;

/** Why a connection failed, in one line an app can show and act on. */
final class Failures {
  // OkHttp 3's cap on the header of an HTTP answer.
  static final long OKHTTP_HEADER_LIMIT = 256 * 1024;
  // The most of an answer's body an error quotes.
  static final int BODY_EXCERPT_CHARS = 200;
  // The most of a cause an error quotes.
  private static final int CAUSE_CHARS = 300;
  // How long an answer's body may take to arrive for its excerpt.
  private static final long BODY_DEADLINE_MILLIS = 2000;
  private static final Pattern ALT_NAMES = Pattern.compile("subjectAltNames:\\s*(\\[[^\\]\\n]*\\])");
  private static final Pattern CONTROL = Pattern.compile("[\\p{Cntrl}\\s]+");

  private Failures() {}

  /**
   * [OkHttp's thread, while the answer is open] What the service answered
   * instead of the upgrade: "401 Unauthorized: <body excerpt>", or for a
   * redirect, where it pointed (it is never followed). Null for a 101, whose
   * failure lies elsewhere.
   */
  static String refusal(Response response) {
    int code = response.code();
    if (code == 101) return null;
    String status = oneLine(code + " " + response.message(), CAUSE_CHARS);
    if (code >= 300 && code < 400) return status + " (" + redirectTarget(response) + ", not followed)";
    String excerpt = bodyExcerpt(response.body());
    return excerpt.isEmpty() ? status : status + ": " + excerpt;
  }

  private static String redirectTarget(Response response) {
    String location = response.header("Location");
    if (location == null || location.trim().isEmpty()) return "a redirect without a location";
    HttpUrl to = response.request().url()
        .resolve(location.trim().replaceFirst("(?i)^ws:", "http:").replaceFirst("(?i)^wss:", "https:"));
    if (to == null) return "redirects to " + oneLine(location, 100);
    return "redirects to " + to.host() + ":" + to.port();
  }

  // A bounded peek: the body may be long, slow or never end.
  @SuppressWarnings("deprecation")
  private static String bodyExcerpt(ResponseBody body) {
    if (body == null) return "";
    Buffer head = new Buffer();
    try {
      BufferedSource source = body.source();
      source.timeout().deadline(BODY_DEADLINE_MILLIS, TimeUnit.MILLISECONDS);
      long want = BODY_EXCERPT_CHARS * 4L;
      try {
        source.request(want);
      } catch (IOException e) {
        // What arrived before the end or the deadline still serves.
      }
      // buffer(), not getBuffer(): Okio before 1.16, which OkHttp 3.12 takes, has only it.
      Buffer got = source.buffer();
      got.copyTo(head, 0, Math.min(want, got.size()));
    } catch (RuntimeException e) {
      return "";
    }
    return oneLine(head.readString(StandardCharsets.UTF_8), BODY_EXCERPT_CHARS);
  }

  /** The cause of a failed connect that got no HTTP answer. */
  static String connectCause(Throwable t, long bytesRead) {
    if (t instanceof UnknownServiceException && String.valueOf(t.getMessage()).contains("CLEARTEXT")) {
      return "cleartext ws:// is not permitted by the app's network security policy (" + describe(t) + ")";
    }
    if (t instanceof UnknownHostException) return "unknown host (" + describe(t) + ")";
    if (t instanceof ConnectException) return "connection refused (" + describe(t) + ")";
    if (t instanceof SSLPeerUnverifiedException) {
      String host = hostNotVerified(t.getMessage());
      if (host != null) return "TLS failed: the certificate is not for " + host + " (" + certificateNames(t) + ")";
    }
    if (t instanceof SSLException) {
      Throwable cert = causeOf(t, CertificateException.class);
      if (cert != null) return "TLS failed: the certificate is not trusted (" + describe(cert) + ")";
      return "TLS failed (" + describe(t) + ")";
    }
    if (t instanceof InterruptedIOException) return "timed out (" + describe(t) + ")";
    if (t instanceof ProtocolException) return "not a WebSocket service (" + describe(t) + ")";
    // OkHttp reports a header past its limit as an early end of the answer.
    if (bytesRead >= OKHTTP_HEADER_LIMIT && t instanceof IOException) {
      return "the answer to the upgrade has a header over OkHttp's limit of " + OKHTTP_HEADER_LIMIT + " bytes";
    }
    // An early end, a reset: the service went during the handshake.
    if (t instanceof IOException) {
      return "the connection was closed during the handshake (" + describe(t) + ")";
    }
    return "failed (" + describe(t) + ")";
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

  /** Whether OkHttp gave up on the connection because a ping went unanswered. */
  static boolean isPongTimeout(Throwable t) {
    return t instanceof SocketTimeoutException && String.valueOf(t.getMessage()).startsWith("sent ping");
  }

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
