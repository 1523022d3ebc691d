package io.zorvan.rte.extension.halvex;

import java.io.FilterInputStream;
import java.io.FilterOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.net.SocketException;
import java.util.concurrent.atomic.AtomicLong;
import javax.net.SocketFactory;

/**
 * Plain sockets that watch the connection for the session: what arrives,
 * and what is written and how long a write has waited.
 *
 * Incoming: OkHttp buffers a message until its last fragment with no limit
 * of its own; past the cap the read fails, OkHttp drops the connection, and
 * the session fails naming the cause. The cap follows the WebSocket frames
 * and counts a message's payload alone: frame headers, control frames and
 * the next message's bytes do not count. Over ws:// the socket's own stream
 * follows them; over wss:// the stream above TLS does (CappedTlsSocketFactory),
 * where the layer has one. Without it (Android) the socket sees only TLS
 * records, so there it counts every byte since the last message was
 * delivered, records and pings included; the factory remembers that the cap
 * tripped, as the TLS layer above the socket wraps the read's exception in
 * its own.
 *
 * Outgoing: the send buffer is kept small, so little audio sits where the
 * layer cannot see it, and a write that waits says the link takes nothing.
 */
final class CappedSocketFactory extends SocketFactory {
  /** The read that crossed the cap. */
  static final class MessageTooLarge extends IOException {
    private static final long serialVersionUID = 1L;

    MessageTooLarge(String what) {
      super(what);
    }
  }

  // A write that has waited this long has met a full send buffer.
  private static final long BLOCKED_NANOS = 20_000_000L;

  private final long cap;
  private final int sendBufferBytes;
  private final AtomicLong sinceMessage = new AtomicLong();
  private volatile String tripped;
  // The decrypted stream follows the frames: the records go uncounted.
  private volatile boolean followedAboveTls;
  // Of the last socket made; the session has one.
  private volatile int sendBuffer;
  private volatile long writeStartedNanos;  // 0: no write under way
  private volatile long lastBlockedNanos;
  private volatile long blockedWrites;  // that waited for room and got it
  private volatile long written;

  /** `sendBufferBytes` 0 leaves the system's send buffer. */
  CappedSocketFactory(long cap, int sendBufferBytes) {
    this.cap = cap;
    this.sendBufferBytes = sendBufferBytes;
  }

  /** [OkHttp's reader thread] A message was delivered whole: over TLS records the count starts again. */
  void messageDone() {
    sinceMessage.set(0);
  }

  /** [any thread] Bytes read since the last complete message (or since the connect). */
  long sinceMessage() {
    return sinceMessage.get();
  }

  /** [event thread, before the connect] The frames will be followed in the decrypted stream. */
  void followAboveTls() {
    followedAboveTls = true;
  }

  /** [OkHttp's threads] What a TLS socket decrypted, with the cap following its frames. */
  InputStream followed(InputStream decrypted) {
    return new Counting(decrypted, true);
  }

  static String describe(long cap) {
    return "an incoming message of more than " + cap + " bytes";
  }

  /** [any thread] What crossed the cap, in words; null while nothing has. */
  String tripped() {
    return tripped;
  }

  /** [any thread] Bytes written to the socket so far. */
  long written() {
    return written;
  }

  /** [any thread] How long the write under way has waited, in ns; 0 for none. */
  long writeWaitNanos(long now) {
    long started = writeStartedNanos;
    return started == 0 ? 0 : Math.max(1, now - started);
  }

  /** [any thread] Whether a write is under way. */
  boolean writing() {
    return writeStartedNanos != 0;
  }

  /**
   * [any thread] What the socket holds that has not left, as far as the
   * layer can know: its whole send buffer while a write waits for room,
   * else nothing.
   */
  long heldInSocket(long now) {
    return writeWaitNanos(now) > BLOCKED_NANOS ? sendBuffer : 0;
  }

  /** [any thread] How many writes waited for room and got it: the link was slower than the writes. */
  long blockedWrites() {
    return blockedWrites;
  }

  /** [any thread] Whether a write has waited for room within the last `nanos`. */
  boolean blockedWithin(long now, long nanos) {
    long last = lastBlockedNanos;
    return heldInSocket(now) > 0 || (last != 0 && now - last < nanos);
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
  // only its streams are wrapped.
  private final class CountingSocket extends Socket {
    private InputStream in;
    private OutputStream out;

    CountingSocket() {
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
        sendBuffer = reported == sendBufferBytes ? 2 * reported : reported;
      } catch (SocketException e) {
        // The system's buffer: more audio out of sight, nothing worse.
      }
    }

    @Override
    public synchronized InputStream getInputStream() throws IOException {
      if (in == null) in = new Counting(super.getInputStream(), false);
      return in;
    }

    @Override
    public synchronized OutputStream getOutputStream() throws IOException {
      if (out == null) out = new Watched(super.getOutputStream());
      return out;
    }
  }

  private final class Watched extends FilterOutputStream {
    Watched(OutputStream out) {
      super(out);
    }

    @Override
    public void write(int b) throws IOException {
      write(new byte[] {(byte) b}, 0, 1);
    }

    @Override
    public void write(byte[] buffer, int offset, int length) throws IOException {
      long start = System.nanoTime();
      writeStartedNanos = start;
      try {
        out.write(buffer, offset, length);
        written += length;  // one writer thread
      } finally {
        long end = System.nanoTime();
        if (end - start > BLOCKED_NANOS) {
          lastBlockedNanos = end;
          blockedWrites++;  // one writer thread
        }
        writeStartedNanos = 0;
      }
    }
  }

  private final class Counting extends FilterInputStream {
    private final boolean decrypted;
    private boolean records;  // TLS records, not frames
    // Where the reader is in the stream: the upgrade's answer, a frame's
    // header, or its payload.
    private boolean upgraded;
    private int crlf;  // of "\r\n\r\n" matched so far
    private final byte[] header = new byte[14];
    private int headerLength;
    private long payloadLeft;
    private boolean dataFrame;
    private boolean lastFrame;
    private long messageBytes;
    private boolean first = true;

    Counting(InputStream in, boolean decrypted) {
      super(in);
      this.decrypted = decrypted;
    }

    @Override
    public int read() throws IOException {
      byte[] one = new byte[1];
      int n = read(one, 0, 1);
      return n <= 0 ? -1 : one[0] & 0xFF;
    }

    @Override
    public int read(byte[] buffer, int offset, int length) throws IOException {
      int n = super.read(buffer, offset, length);
      if (n > 0) count(buffer, offset, n);
      return n;
    }

    @Override
    public long skip(long n) throws IOException {
      // Skipped bytes would escape the count.
      byte[] b = new byte[(int) Math.min(n, 8192)];
      int got = read(b, 0, b.length);
      return Math.max(0, got);
    }

    private void count(byte[] b, int offset, int n) throws IOException {
      if (first) {
        first = false;
        // A TLS record (a handshake) before anything else.
        records = !decrypted && b[offset] == 0x16;
      }
      if (records) {
        if (followedAboveTls) return;
        if (sinceMessage.addAndGet(n) > cap) {
          trip("more than " + cap + " bytes over TLS without a complete message"
              + " (records and control frames counted)");
        }
        return;
      }
      if (sinceMessage.addAndGet(n) > cap && !upgraded) trip(describe(cap) + " (the upgrade's answer)");
      for (int i = offset, end = offset + n; i < end;) {
        if (!upgraded) {
          byte c = b[i++];
          crlf = c == (crlf % 2 == 0 ? '\r' : '\n') ? crlf + 1 : (c == '\r' ? 1 : 0);
          if (crlf == 4) {
            upgraded = true;
            sinceMessage.set(0);
          }
        } else if (payloadLeft > 0) {
          int take = (int) Math.min(payloadLeft, end - i);
          i += take;
          payloadLeft -= take;
          if (dataFrame) messageBytes += take;
          if (messageBytes > cap) trip(describe(cap));
          if (payloadLeft == 0) frameDone();
        } else {
          header[headerLength++] = b[i++];
          if (headerLength >= 2 && headerLength == headerSize()) startFrame();
        }
      }
    }

    private int headerSize() {
      int length = header[1] & 0x7F;
      return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((header[1] & 0x80) != 0 ? 4 : 0);
    }

    private void startFrame() {
      int length = header[1] & 0x7F;
      long size = length;
      if (length == 126) size = (header[2] & 0xFFL) << 8 | (header[3] & 0xFFL);
      if (length == 127) {
        size = 0;
        for (int k = 2; k < 10; k++) size = size << 8 | (header[k] & 0xFFL);
      }
      lastFrame = (header[0] & 0x80) != 0;
      // Continuation, text and binary frames carry a message; the rest are control frames.
      dataFrame = (header[0] & 0x0F) < 8;
      headerLength = 0;
      payloadLeft = size < 0 ? Long.MAX_VALUE : size;
      if (payloadLeft == 0) frameDone();
    }

    private void frameDone() {
      if (dataFrame && lastFrame) {
        messageBytes = 0;
        sinceMessage.set(0);
      }
    }

    private void trip(String what) throws IOException {
      tripped = what;
      throw new MessageTooLarge(what);
    }
  }
}
