package io.zorvan.rte.extension.halvex;

import java.io.FilterOutputStream;
import java.io.IOException;
import java.io.OutputStream;

/**
 * What a session's socket was given to send: how much, how long the write
 * under way has waited, and which writes waited for room. The send buffer is
 * kept small (SessionSocketFactory), so little audio sits where the layer
 * cannot see it, and a write that waits says the link takes nothing.
 *
 * Threads: one thread writes at a time (OkHttp's connecting thread, then its
 * writer thread) and is the only one that changes the counts; any thread
 * reads them, each a volatile of its own.
 */
final class WriteWatch {
  // A write that has waited this long has met a full send buffer.
  private static final long BLOCKED_NANOS = 20_000_000L;

  private volatile int sendBuffer;  // of the last socket made; the session has one
  private volatile long writeStartedNanos;  // 0: no write under way
  private volatile long lastBlockedNanos;
  private volatile long blockedWrites;  // that waited for room and got it
  private volatile long written;

  /** [OkHttp's connecting thread] The socket's send buffer, as the system keeps it. */
  void sendBuffer(int bytes) {
    sendBuffer = bytes;
  }

  /** [OkHttp's connecting thread] A socket's output, its writes watched. */
  OutputStream watched(OutputStream out) {
    return new WatchedOutputStream(out);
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

  /** [any thread] When a write that waited for room last got it (the link took some); 0 for never. */
  long lastUnblockedNanos() {
    return lastBlockedNanos;
  }

  /** [any thread] Whether a write has waited for room within the last `nanos`. */
  boolean blockedWithin(long now, long nanos) {
    long last = lastBlockedNanos;
    return heldInSocket(now) > 0 || (last != 0 && now - last < nanos);
  }

  private final class WatchedOutputStream extends FilterOutputStream {
    WatchedOutputStream(OutputStream out) {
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
}
