package io.zorvan.rte.extension.halvex;

import java.io.FilterInputStream;
import java.io.IOException;
import java.io.InputStream;

/**
 * What came back over a session's socket, and when: the TCP connect's
 * round trip (the SYN's answer), and the last byte read of anything (a
 * pong, a message, a TLS record). Neither needs the frames, so both hold
 * over wss:// on Android too, where the socket sees only records.
 *
 * Threads: OkHttp's connecting thread connects and reads, then its reader
 * thread reads, one at a time; any thread reads the figures, each a
 * volatile of its own.
 */
final class LinkActivity {
  private volatile long connectedNanos;  // 0: not connected yet
  private volatile long connectRoundTripNanos;
  private volatile long lastReadNanos;  // 0: nothing read yet
  private volatile long bytesRead;

  /** [OkHttp's connecting thread] The TCP connect took from `start` to `end`: one round trip. */
  void connected(long start, long end) {
    connectRoundTripNanos = Math.max(1, end - start);
    connectedNanos = end;
  }

  /** [any thread] When the TCP connect completed; 0 before. */
  long connectedNanos() {
    return connectedNanos;
  }

  /** [any thread] The TCP connect's round trip in ns; 0 before. */
  long connectRoundTripNanos() {
    return connectRoundTripNanos;
  }

  /** [any thread] When a byte last came back; 0 before any. */
  long lastReadNanos() {
    return lastReadNanos;
  }

  /** [any thread] Bytes read from the socket so far. */
  long bytesRead() {
    return bytesRead;
  }

  /** [OkHttp's connecting thread] The socket's input, its reads timed. */
  InputStream timed(InputStream in) {
    return new FilterInputStream(in) {
      @Override
      public int read() throws IOException {
        int b = super.read();
        if (b >= 0) arrived(1);
        return b;
      }

      @Override
      public int read(byte[] buffer, int offset, int length) throws IOException {
        int n = super.read(buffer, offset, length);
        if (n > 0) arrived(n);
        return n;
      }
    };
  }

  private void arrived(int n) {
    lastReadNanos = System.nanoTime();
    bytesRead += n;  // one reading thread
  }
}
