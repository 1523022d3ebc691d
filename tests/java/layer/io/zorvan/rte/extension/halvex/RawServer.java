package io.zorvan.rte.extension.halvex;

import java.io.IOException;
import java.io.InputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/** A server that answers every request with the same bytes and keeps the connection open. */
final class RawServer implements AutoCloseable {
  private final ServerSocket server = new ServerSocket(0, 50, InetAddress.getByName("127.0.0.1"));
  private final List<Socket> clients = new ArrayList<>();

  RawServer(final String answer) throws IOException {
    Thread accept = new Thread(new Runnable() {
      @Override
      public void run() {
        try {
          while (true) {
            Socket client = server.accept();
            synchronized (clients) {
              clients.add(client);
            }
            // The request's head ends with an empty line.
            InputStream in = client.getInputStream();
            int lastFour = 0;
            while (lastFour != 0x0d0a0d0a) {
              int b = in.read();
              if (b < 0) break;
              lastFour = lastFour << 8 | b;
            }
            client.getOutputStream().write(answer.getBytes(StandardCharsets.ISO_8859_1));
            client.getOutputStream().flush();
          }
        } catch (IOException e) {
          // Closed.
        }
      }
    }, "test-raw-server");
    accept.setDaemon(true);
    accept.start();
  }

  String url() {
    return "ws://127.0.0.1:" + server.getLocalPort() + "/";
  }

  @Override
  public void close() throws IOException {
    server.close();
    synchronized (clients) {
      for (Socket c : clients) c.close();
    }
  }
}
