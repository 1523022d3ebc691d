package io.zorvan.rte.extension.halvex;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.TimeUnit;
import okhttp3.HttpUrl;
import okhttp3.Response;
import okhttp3.ResponseBody;
import okio.Buffer;
import okio.BufferedSource;

/**
 * What the service answered instead of the upgrade: its status, and in
 * words "401 Unauthorized: <body excerpt>", or for a redirect where it
 * pointed (it is never followed).
 *
 * Thread rule: made on OkHttp's thread while the answer is open (its body
 * is readable only then), immutable after.
 */
final class Refusal {
  // The most of an answer's body a refusal quotes.
  static final int BODY_EXCERPT_CHARS = 200;
  // The most of a status line it quotes.
  private static final int STATUS_CHARS = 300;
  // How long an answer's body may take to arrive for its excerpt.
  private static final long BODY_DEADLINE_MILLIS = 2000;
  private static final int SWITCHING_PROTOCOLS = 101;

  final int code;
  final String text;

  Refusal(int code, String text) {
    this.code = code;
    this.text = text;
  }

  /** Whether the answer pointed elsewhere: every 3xx, 300 included. */
  boolean redirect() {
    return code >= 300 && code < 400;
  }

  /** [OkHttp's thread] The refusal in an answer; null for a 101, whose failure lies elsewhere. */
  static Refusal of(Response response) {
    int code = response.code();
    if (code == SWITCHING_PROTOCOLS) return null;
    String status = Failure.oneLine(code + " " + response.message(), STATUS_CHARS);
    Refusal bare = new Refusal(code, status);
    if (bare.redirect()) return new Refusal(code, status + " (" + redirectTarget(response) + ", not followed)");
    String excerpt = bodyExcerpt(response.body());
    return excerpt.isEmpty() ? bare : new Refusal(code, status + ": " + excerpt);
  }

  private static String redirectTarget(Response response) {
    String location = response.header("Location");
    if (location == null || location.trim().isEmpty()) return "a redirect without a location";
    HttpUrl to = response.request().url()
        .resolve(location.trim().replaceFirst("(?i)^ws:", "http:").replaceFirst("(?i)^wss:", "https:"));
    if (to == null) return "redirects to " + Failure.oneLine(location, 100);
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
    return Failure.oneLine(head.readString(StandardCharsets.UTF_8), BODY_EXCERPT_CHARS);
  }
}
