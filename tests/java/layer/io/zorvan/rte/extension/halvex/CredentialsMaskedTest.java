package io.zorvan.rte.extension.halvex;

import static org.hamcrest.CoreMatchers.is;

import java.net.InetAddress;
import java.net.ServerSocket;
import java.util.List;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.ErrorCollector;

/**
 * An endpoint's credentials (its userinfo and the values of its query) never
 * show in a text the layer makes; the host and port still do.
 */
public final class CredentialsMaskedTest {
  @Rule public final LayerReset reset = new LayerReset();
  @Rule public final ErrorCollector errors = new ErrorCollector();

  private static final String KEY = "Sup3rSecretAppkey";

  // The endpoint of this host and port with the key in every place a URL can carry it.
  private static String withCredentials(String scheme, String hostPort) {
    return scheme + "://user:" + KEY + "@" + hostPort + "/path?appkey=" + KEY + "&sig=" + KEY + "2";
  }

  // `hostPort`: what the error names, null for an error that names no endpoint.
  private void checkMasked(String what, String hostPort, List<ExtensionControl.Event> events) {
    boolean closed = !events.isEmpty() && events.get(events.size() - 1).key.equals("asr_closed");
    errors.checkThat(what + ": the session closed: " + events, closed, is(true));
    for (ExtensionControl.Event e : events) {
      errors.checkThat(what + ": no key in " + e, e.value.contains(KEY), is(false));
    }
    if (hostPort != null && closed && events.size() > 1) {
      errors.checkThat(what + ": the error names where: " + events.get(0), events.get(0).value.contains(hostPort),
          is(true));
    }
  }

  @Test
  public void connectFailuresMaskTheEndpointsCredentials() throws Exception {
    String closedPort;
    try (ServerSocket closed = new ServerSocket(0, 50, InetAddress.getByName("127.0.0.1"))) {
      closedPort = "127.0.0.1:" + closed.getLocalPort();
    }
    try (MuteServer mute = new MuteServer();
        RawServer refusing = new RawServer("HTTP/1.1 401 Unauthorized\r\nContent-Length: 3\r\n\r\nbad");
        RawServer redirecting = new RawServer("HTTP/1.1 302 Found\r\nLocation: " + withCredentials("ws", "127.0.0.1:1")
            + "\r\nContent-Length: 0\r\n\r\n")) {
      String[][] cases = {
          // what, endpoint, the host and port the error names
          {"a placeholder host", withCredentials("ws", "speech.invalid"), "speech.invalid"},
          {"not a ws:// URL", withCredentials("http", "127.0.0.1:9"), "127.0.0.1:9"},
          {"an unknown host", withCredentials("ws", "unknown.test:9"), "unknown.test:9"},
          {"connection refused", withCredentials("ws", closedPort), closedPort},
          {"refused by the service", withCredentials("ws", hostPort(refusing.url())), hostPort(refusing.url())},
          {"a redirect", withCredentials("ws", hostPort(redirecting.url())), hostPort(redirecting.url())},
          {"timed out", withCredentials("ws", hostPort(mute.url())), hostPort(mute.url())},
      };
      for (String[] c : cases) {
        System.setProperty("io.zorvan.halvex.connectTimeoutSeconds", "1");
        Sessions.startAsr(c[1]);
        System.clearProperty("io.zorvan.halvex.connectTimeoutSeconds");
        checkMasked(c[0], c[2], Sessions.until("asr_closed", 10000));
      }
    }
  }

  @Test
  public void aSessionEndedOnItsWayMasksTheEndpointsCredentials() throws Exception {
    try (WsServer service = new WsServer(WsServer.Mode.PUSH)) {
      String hostPort = hostPort(service.url());
      Sessions.startAsr(withCredentials("ws", hostPort));
      errors.checkThat("the session opened", service.messages(1, 5000).size(), is(1));
      service.push(WsServer.closeFrame(1011, "faulty"));
      checkMasked("closed by the service", null, Sessions.until("asr_closed", 5000));
    }
  }

  private static String hostPort(String url) {
    return url.replaceFirst("^ws://", "").replaceFirst("/$", "");
  }
}
