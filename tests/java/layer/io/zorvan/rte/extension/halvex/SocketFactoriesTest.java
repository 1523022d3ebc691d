package io.zorvan.rte.extension.halvex;

import static org.hamcrest.CoreMatchers.is;
import static org.junit.Assert.assertTrue;

import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.util.Arrays;
import okhttp3.OkHttpClient;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.ErrorCollector;

/** The sockets the layer gives OkHttp. */
public final class SocketFactoriesTest {
  @Rule public final ErrorCollector errors = new ErrorCollector();

  @Test
  public void theLayersSocketsSendSmallMessagesAtOnce() throws Exception {
    SessionSocketFactory factory = new SessionSocketFactory(new IncomingCap(1024), new WriteWatch(),
        new LinkActivity(), (int) Settings.Key.SEND_BUFFER_BYTES.fallback);
    try (ServerSocket server = new ServerSocket(0, 50, InetAddress.getByName("127.0.0.1"));
        Socket asOkHttpMakesIt = factory.createSocket();
        Socket connected = factory.createSocket(server.getInetAddress(), server.getLocalPort())) {
      asOkHttpMakesIt.connect(server.getLocalSocketAddress());
      assertTrue("the factory's sockets have TCP_NODELAY", asOkHttpMakesIt.getTcpNoDelay() && connected.getTcpNoDelay());
    }
  }

  // OkHttp's Android platform reflects on the TLS socket's class, so there
  // the layer keeps OkHttp's own.
  @Test
  public void theLayersOwnTlsSocketsAreForWssOffAndroidOnly() {
    String vendor = System.getProperty("java.vm.vendor");
    String vm = System.getProperty("java.vm.name");
    String[][] cases = {
        // vendor, VM name, https, the layer's own sockets
        {vendor, vm, "true", "true"},
        {vendor, vm, "false", "false"},
        {"The Android Project", vm, "true", "false"},
        {vendor, "Dalvik", "true", "false"},
    };
    try {
      for (String[] c : cases) {
        System.setProperty("java.vm.vendor", c[0]);
        System.setProperty("java.vm.name", c[1]);
        OkHttpClient client = TlsMetering.over(new OkHttpClient.Builder(),
            new IncomingCap(1024), Boolean.parseBoolean(c[2])).build();
        boolean own = client.sslSocketFactory() instanceof MeteredTlsSocketFactory;
        errors.checkThat("the layer's own TLS sockets for " + Arrays.toString(c) + ": " + client.sslSocketFactory(),
            own, is(Boolean.parseBoolean(c[3])));
      }
    } finally {
      System.setProperty("java.vm.vendor", vendor);
      System.setProperty("java.vm.name", vm);
    }
  }
}
