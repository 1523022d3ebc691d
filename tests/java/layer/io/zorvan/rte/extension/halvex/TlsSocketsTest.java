package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertSame;
import static org.junit.Assert.assertTrue;

import java.io.File;
import java.io.FileInputStream;
import java.io.InputStream;
import java.net.InetAddress;
import java.nio.file.Files;
import java.security.KeyStore;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import javax.net.ssl.HandshakeCompletedListener;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLServerSocket;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.SSLSocketFactory;
import okhttp3.OkHttpClient;
import org.junit.BeforeClass;
import org.junit.Test;

/**
 * The layer's own TLS sockets off Android, against a TLS server of the
 * test's, whose certificate keytool makes and the VM's trust store holds.
 */
public final class TlsSocketsTest {
  private static final char[] PASSWORD = "changeit".toCharArray();
  private static SSLContext server;

  private static void keytool(String... args) throws Exception {
    String[] command = new String[args.length + 1];
    command[0] = new File(System.getProperty("java.home"), "bin/keytool").getPath();
    System.arraycopy(args, 0, command, 1, args.length);
    Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
    byte[] output = new byte[1 << 16];
    int n = p.getInputStream().read(output);
    assertTrue("keytool: " + (n > 0 ? new String(output, 0, n, "UTF-8") : ""), p.waitFor() == 0);
  }

  @BeforeClass
  public static void makeTheCertificateAndTrustIt() throws Exception {
    File dir = Files.createTempDirectory("halvex-tls").toFile();
    dir.deleteOnExit();
    File keys = new File(dir, "server.p12");
    File cert = new File(dir, "server.crt");
    File trust = new File(dir, "trust.p12");
    keytool("-genkeypair", "-keyalg", "EC", "-alias", "server", "-dname", "CN=127.0.0.1", "-ext", "san=ip:127.0.0.1",
        "-validity", "2", "-keystore", keys.getPath(), "-storetype", "PKCS12", "-storepass", "changeit");
    keytool("-exportcert", "-alias", "server", "-keystore", keys.getPath(), "-storepass", "changeit",
        "-file", cert.getPath());
    keytool("-importcert", "-noprompt", "-alias", "server", "-file", cert.getPath(), "-keystore", trust.getPath(),
        "-storetype", "PKCS12", "-storepass", "changeit");
    for (File f : new File[] {keys, cert, trust}) f.deleteOnExit();
    System.setProperty("javax.net.ssl.trustStore", trust.getPath());
    System.setProperty("javax.net.ssl.trustStorePassword", "changeit");
    KeyStore store = KeyStore.getInstance("PKCS12");
    try (InputStream in = new FileInputStream(keys)) {
      store.load(in, PASSWORD);
    }
    KeyManagerFactory managers = KeyManagerFactory.getInstance(KeyManagerFactory.getDefaultAlgorithm());
    managers.init(store, PASSWORD);
    server = SSLContext.getInstance("TLS");
    server.init(managers.getKeyManagers(), null, null);
  }

  // An app's listener is told of the socket it listens on, not of one underneath.
  @Test
  public void aHandshakeEventNamesTheSocketTheListenerWasAddedTo() throws Exception {
    try (final SSLServerSocket listening = (SSLServerSocket) server.getServerSocketFactory()
        .createServerSocket(0, 50, InetAddress.getByName("127.0.0.1"))) {
      Thread accept = new Thread(new Runnable() {
        @Override
        public void run() {
          try (SSLSocket client = (SSLSocket) listening.accept()) {
            client.startHandshake();
            client.getInputStream().read();
          } catch (Exception e) {
            // The test's client went.
          }
        }
      }, "test-tls-server");
      accept.setDaemon(true);
      accept.start();
      OkHttpClient client = TlsMetering.over(new OkHttpClient.Builder(), new IncomingCap(1024), true).build();
      SSLSocketFactory factory = client.sslSocketFactory();
      assertTrue("the layer's own TLS sockets: " + factory, factory instanceof MeteredTlsSocketFactory);
      try (SSLSocket socket = (SSLSocket) factory.createSocket("127.0.0.1", listening.getLocalPort())) {
        final AtomicReference<Object> told = new AtomicReference<>();
        final CountDownLatch done = new CountDownLatch(1);
        socket.addHandshakeCompletedListener(event -> {
          told.set(event.getSocket());
          done.countDown();
        });
        final AtomicReference<Object> removedTold = new AtomicReference<>();
        HandshakeCompletedListener removed = event -> removedTold.set(event.getSocket());
        socket.addHandshakeCompletedListener(removed);
        socket.removeHandshakeCompletedListener(removed);
        socket.startHandshake();
        assertTrue("the handshake completed", done.await(10, TimeUnit.SECONDS));
        assertSame("the event's socket", socket, told.get());
        assertNull("a listener removed is not told", removedTold.get());
      }
    }
  }
}
