package io.zorvan.rte.extension.halvex;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.net.SocketAddress;
import java.net.SocketException;
import javax.net.SocketFactory;

/**
 * The plain sockets of one session: no delay for small writes, the send
 * buffer the settings ask for, the input read through the session's
 * IncomingCap and LinkActivity (which also times the connect) and the
 * output through its WriteWatch. Only wires them; over wss:// the TLS
 * layer is on top (TlsMetering).
 *
 * Threads: OkHttp makes the sockets on its connecting thread; the factory
 * keeps nothing that changes.
 */
final class SessionSocketFactory extends SocketFactory {
  private final IncomingCap incoming;
  private final WriteWatch writes;
  private final LinkActivity activity;
  private final int sendBufferBytes;

  /** `sendBufferBytes` 0 leaves the system's send buffer. */
  SessionSocketFactory(IncomingCap incoming, WriteWatch writes, LinkActivity activity, int sendBufferBytes) {
    this.incoming = incoming;
    this.writes = writes;
    this.activity = activity;
    this.sendBufferBytes = sendBufferBytes;
  }

  @Override
  public Socket createSocket() {
    return new SessionSocket();
  }

  @Override
  public Socket createSocket(String host, int port) throws IOException {
    return connected(new InetSocketAddress(host, port), null);
  }

  @Override
  public Socket createSocket(String host, int port, InetAddress localHost, int localPort)
      throws IOException {
    return connected(new InetSocketAddress(host, port), new InetSocketAddress(localHost, localPort));
  }

  @Override
  public Socket createSocket(InetAddress host, int port) throws IOException {
    return connected(new InetSocketAddress(host, port), null);
  }

  @Override
  public Socket createSocket(InetAddress address, int port, InetAddress localAddress, int localPort)
      throws IOException {
    return connected(new InetSocketAddress(address, port),
        new InetSocketAddress(localAddress, localPort));
  }

  // The overloads that connect at once; OkHttp itself takes createSocket().
  private Socket connected(InetSocketAddress remote, InetSocketAddress local) throws IOException {
    Socket s = new SessionSocket();
    if (local != null) s.bind(local);
    s.connect(remote);
    return s;
  }

  // A real socket (its own descriptor, as a TLS layer above it may need);
  // only its streams are wrapped.
  private final class SessionSocket extends Socket {
    private InputStream in;
    private OutputStream out;

    SessionSocket() {
      try {
        // Audio leaves as small messages, each wanted at once: without this
        // the first frames wait for the options message's acknowledgement.
        setTcpNoDelay(true);
      } catch (SocketException e) {
        // Only slower first frames.
      }
      try {
        if (sendBufferBytes > 0) setSendBufferSize(sendBufferBytes);
        // Linux keeps twice what is asked for (half of it for its own books);
        // a desktop VM reports the size asked for, Android the doubled one.
        int reported = getSendBufferSize();
        writes.sendBuffer(reported == sendBufferBytes ? 2 * reported : reported);
      } catch (SocketException e) {
        // The system's buffer: more audio out of sight, nothing worse.
      }
    }

    @Override
    public void connect(SocketAddress endpoint, int timeout) throws IOException {
      long start = System.nanoTime();
      super.connect(endpoint, timeout);
      activity.connected(start, System.nanoTime());
    }

    @Override
    public synchronized InputStream getInputStream() throws IOException {
      if (in == null) in = incoming.metered(activity.timed(super.getInputStream()));
      return in;
    }

    @Override
    public synchronized OutputStream getOutputStream() throws IOException {
      if (out == null) out = writes.watched(super.getOutputStream());
      return out;
    }
  }
}
