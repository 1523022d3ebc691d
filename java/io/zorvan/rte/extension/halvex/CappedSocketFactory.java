package io.zorvan.rte.extension.halvex;

import java.io.FilterInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.net.SocketException;
import java.util.concurrent.atomic.AtomicLong;
import javax.net.SocketFactory;

/**
 * Plain sockets that count what arrives since the last complete message.
 * OkHttp buffers a message until its last fragment with no limit of its own;
 * past the cap the read fails, OkHttp drops the connection, and the session
 * fails naming the cause. The count includes frame headers and control
 * frames, so it bounds what is buffered to the cap plus one read. The
 * factory remembers that the cap tripped: a TLS layer above the socket wraps
 * the read's exception in its own.
 */
final class CappedSocketFactory extends SocketFactory {
  /** The read that crossed the cap. */
  static final class MessageTooLarge extends IOException {
    private static final long serialVersionUID = 1L;

    MessageTooLarge(long cap) {
      super(describe(cap));
    }
  }

  private final long cap;
  private final AtomicLong sinceMessage = new AtomicLong();
  private volatile boolean tripped;

  CappedSocketFactory(long cap) {
    this.cap = cap;
  }

  /** [OkHttp's reader thread] A message was delivered whole: the count starts again. */
  void messageDone() {
    sinceMessage.set(0);
  }

  /** [any thread] Bytes read since the last complete message (or since the connect). */
  long sinceMessage() {
    return sinceMessage.get();
  }

  static String describe(long cap) {
    return "an incoming message of more than " + cap + " bytes";
  }

  /** What crossing the cap means, in words. */
  String describeCap() {
    return describe(cap);
  }

  /** [any thread] Whether a read crossed the cap. */
  boolean tripped() {
    return tripped;
  }

  @Override
  public Socket createSocket() {
    return new CountingSocket();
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
    Socket s = new CountingSocket();
    if (local != null) s.bind(local);
    s.connect(remote);
    return s;
  }

  // A real socket (its own descriptor, as a TLS layer above it may need);
  // only its input stream is wrapped.
  private final class CountingSocket extends Socket {
    private InputStream in;

    CountingSocket() {
      try {
        // Audio leaves as small messages, each wanted at once: without this
        // the first frames wait for the options message's acknowledgement.
        setTcpNoDelay(true);
      } catch (SocketException e) {
        // Only slower first frames.
      }
    }

    @Override
    public synchronized InputStream getInputStream() throws IOException {
      if (in == null) in = new Counting(super.getInputStream());
      return in;
    }
  }

  private final class Counting extends FilterInputStream {
    Counting(InputStream in) {
      super(in);
    }

    @Override
    public int read() throws IOException {
      int b = super.read();
      if (b >= 0) count(1);
      return b;
    }

    @Override
    public int read(byte[] buffer, int offset, int length) throws IOException {
      int n = super.read(buffer, offset, length);
      if (n > 0) count(n);
      return n;
    }

    private void count(int n) throws IOException {
      if (sinceMessage.addAndGet(n) > cap) {
        tripped = true;
        throw new MessageTooLarge(cap);
      }
    }
  }
}
