package io.zorvan.rte.extension.halvex;

import java.io.IOException;
import java.net.InetAddress;
import java.net.ServerSocket;

/**
 * A port that takes connections and never answers the upgrade: every frame
 * of a session connected to it waits in the layer.
 */
final class MuteServer implements AutoCloseable {
  private final ServerSocket server = new ServerSocket(0, 50, InetAddress.getByName("127.0.0.1"));

  MuteServer() throws IOException {}

  String url() {
    return "ws://127.0.0.1:" + server.getLocalPort() + "/";
  }

  @Override
  public void close() throws IOException {
    server.close();
  }
}
