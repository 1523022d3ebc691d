package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNull;

import java.util.Arrays;
import okhttp3.MediaType;
import okhttp3.Protocol;
import okhttp3.Request;
import okhttp3.Response;
import okhttp3.ResponseBody;
import org.junit.Test;

/** What the service answered instead of the upgrade, in words, and whether it is a redirect. */
public final class RefusalTest {
  private static Response answer(int code, String message, String location, String body) {
    Response.Builder b = new Response.Builder()
        .request(new Request.Builder().url("http://127.0.0.1:8080/v1/ws").build())
        .protocol(Protocol.HTTP_1_1)
        .code(code)
        .message(message);
    if (location != null) b.header("Location", location);
    if (body != null) b.body(ResponseBody.create(MediaType.parse("text/plain"), body));
    return b.build();
  }

  private static String repeat(char c, int n) {
    char[] chars = new char[n];
    Arrays.fill(chars, c);
    return new String(chars);
  }

  @Test
  public void eachAnswerIsNamedForWhatItIs() {
    // code, message, Location, body; the words, and whether it is a redirect
    Object[][] cases = {
        {300, "Multiple Choices", "ws://elsewhere:81/x", null,
         "300 Multiple Choices (redirects to elsewhere:81, not followed)", true},
        {301, "Moved Permanently", "/other", "moved", "301 Moved Permanently (redirects to 127.0.0.1:8080, not followed)", true},
        {302, "Found", "wss://a.test/", null, "302 Found (redirects to a.test:443, not followed)", true},
        {307, "Temporary Redirect", null, null, "307 Temporary Redirect (a redirect without a location, not followed)", true},
        {308, "Permanent Redirect", "  ", null, "308 Permanent Redirect (a redirect without a location, not followed)", true},
        {399, "Odd", "http://b.test:9/", null, "399 Odd (redirects to b.test:9, not followed)", true},
        {400, "Bad Request", "http://b.test/", null, "400 Bad Request", false},
        {299, "Odd", "http://b.test/", "", "299 Odd", false},
        {200, "OK", null, "hello\r\n  there", "200 OK: hello there", false},
        {401, "Unauthorized", null, "bad appkey", "401 Unauthorized: bad appkey", false},
        {503, "Service\nUnavailable", null, null, "503 Service Unavailable", false},
        {404, "Not Found", null, repeat('z', 1000), "404 Not Found: " + repeat('z', Refusal.BODY_EXCERPT_CHARS) + "...", false},
    };
    for (Object[] c : cases) {
      Refusal r = Refusal.of(answer((Integer) c[0], (String) c[1], (String) c[2], (String) c[3]));
      String what = Arrays.toString(c);
      assertEquals(what, c[4], r.text);
      assertEquals(what, c[5], r.redirect());
      assertEquals(what, ((Integer) c[0]).intValue(), r.code);
    }
  }

  @Test
  public void anUpgradeIsNoRefusal() {
    assertNull(Refusal.of(answer(101, "Switching Protocols", null, null)));
  }
}
