package io.zorvan.rte.extension.halvex;

import static org.hamcrest.CoreMatchers.equalTo;
import static org.hamcrest.CoreMatchers.is;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.util.List;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.ErrorCollector;

/** The WebSocket upgrade: answers that are not one, slow ones, and large headers. */
public final class UpgradeTest {
  @Rule public final LayerReset reset = new LayerReset();
  @Rule public final ErrorCollector errors = new ErrorCollector();

  @Test
  public void anAnswerThatIsNotAnUpgradeIsNamedForWhatItIs() throws Exception {
    String refused = "the service refused the connection: ";
    String[][] cases = {
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             + "Sec-WebSocket-Accept: d3Jvbmc=\r\n\r\n",
         "not a WebSocket service (java.net.ProtocolException: Expected 'Sec-WebSocket-Accept' header value '",
         "protocol"},
        {"HTTP/1.1 302 Found\r\nLocation:\r\nContent-Length: 0\r\n\r\n",
         refused + "302 Found (a redirect without a location, not followed)", "redirect"},
        {"HTTP/1.1 302 Found\r\nLocation: \t \r\nContent-Length: 0\r\n\r\n",
         refused + "302 Found (a redirect without a location, not followed)", "redirect"},
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 1000\r\n\r\n" + Sessions.repeat('x', 1000),
         refused + "401 Unauthorized: " + Sessions.repeat('x', 200) + "...", "refused"},
        // A body that never completes: what came before its deadline serves
        // (the connect's own deadline is five times as long).
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 100000\r\n\r\nbad appkey",
         refused + "401 Unauthorized: bad appkey", "refused"},
    };
    for (String[] c : cases) {
      try (RawServer server = new RawServer(c[0])) {
        Sessions.startAsr(server.url());
        List<ExtensionControl.Event> events = Sessions.until("asr_closed", 20000);
        String got = Sessions.failedWith(events, "asr");
        String expected = "cannot connect to " + server.url() + ": " + c[1];
        String answer = c[0].substring(0, c[0].indexOf('\r'));
        errors.checkThat("the answer " + answer + ":\n  expected " + expected
            + "\n  got      " + got, got != null && got.startsWith(expected), is(true));
        errors.checkThat("the cause of the answer " + answer, Sessions.causeOf(events, "asr"), is(c[2]));
      }
    }
  }

  // Nothing goes to a host the app did not name: each redirect is named
  // with where it pointed, the switch to TLS included, and not followed.
  @Test
  public void aRedirectIsNamedAndNeverFollowed() throws Exception {
    try (ServerSocket target = new ServerSocket(0, 50, InetAddress.getByName("127.0.0.1"))) {
      String to = "127.0.0.1:" + target.getLocalPort();
      String[][] cases = {
          // status, location
          {"300 Multiple Choices", "ws://" + to + "/"},
          {"301 Moved Permanently", "ws://" + to + "/other"},
          {"302 Found", "wss://" + to + "/"},
          {"307 Temporary Redirect", "https://" + to + "/"},
          {"308 Permanent Redirect", "WSS://" + to + "/"},
      };
      for (String[] c : cases) {
        try (RawServer server = new RawServer("HTTP/1.1 " + c[0] + "\r\nLocation: " + c[1]
            + "\r\nContent-Length: 0\r\n\r\n")) {
          Sessions.startAsr(server.url());
          String got = Sessions.failedWith(Sessions.until("asr_closed", 20000), "asr");
          String expected = "cannot connect to " + server.url() + ": the service refused the connection: " + c[0]
              + " (redirects to " + to + ", not followed)";
          errors.checkThat(c[0] + " to " + c[1], got, equalTo(expected));
        }
      }
      target.setSoTimeout(300);
      try (Socket followed = target.accept()) {
        errors.addError(new AssertionError("a redirect was followed to " + to + " from " + followed));
      } catch (SocketTimeoutException e) {
        // Nobody came.
      }
    }
  }

  @Test
  public void theUpgradesHeadersDoNotCountTowardTheFirstMessagesCap() throws Exception {
    try (WsServer service = new WsServer(WsServer.Mode.PUSH, 0, 200 << 10)) {
      Sessions.startAsr(service.url());
      assertEquals("the session opened", 1, service.messages(1, 5000).size());
      String answer = Sessions.partialOf(900 << 10);
      service.push(WsServer.textFrame(answer));
      List<ExtensionControl.Event> events = ExtensionControl.await(1, 10000);
      assertEquals("a first message of 900 KiB after 200 KiB of headers: " + events.size() + " events", 1,
          events.size());
      assertTrue("a first message of 900 KiB after 200 KiB of headers: " + events.get(0).key + " "
          + events.get(0).value.substring(0, Math.min(200, events.get(0).value.length())),
          events.get(0).value.equals(answer));
    }
  }

  @Test
  public void theUpgradeMayTakeLongerThanOkHttpsReadTimeout() throws Exception {
    // OkHttp's own read timeout is 10 s.
    System.setProperty("io.zorvan.halvex.connectTimeoutSeconds", "30");
    try (WsServer service = new WsServer(WsServer.Mode.KEEP, 12000, 0)) {
      Sessions.startAsr(service.url());
      System.clearProperty("io.zorvan.halvex.connectTimeoutSeconds");
      int sent = service.messages(1, 25000).size();
      List<ExtensionControl.Event> events = ExtensionControl.take();
      assertEquals("the options sent once the upgrade was answered after 12 s: " + events, 1, sent);
      assertTrue("no event of a slow upgrade: " + events, events.isEmpty());
    }
  }
}
