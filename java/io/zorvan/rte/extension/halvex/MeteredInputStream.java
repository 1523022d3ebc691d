package io.zorvan.rte.extension.halvex;

import java.io.FilterInputStream;
import java.io.IOException;
import java.io.InputStream;

/**
 * A socket's input, every byte read going to the meter its first byte
 * picks (IncomingCap.meterFor): frames, TLS records, or none.
 *
 * Thread rule: the thread that reads the socket (OkHttp's connecting
 * thread, then its reader thread, one at a time).
 */
final class MeteredInputStream extends FilterInputStream {
  // Skipped bytes are read here, so that none escapes the count.
  private static final int SKIP_BYTES = 8192;

  private final IncomingCap cap;
  private boolean started;
  private ByteMeter meter;  // null: nothing counts (TLS below a metered stream)

  MeteredInputStream(InputStream in, IncomingCap cap) {
    super(in);
    this.cap = cap;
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
    if (n <= 0) return n;
    if (!started) {
      started = true;
      meter = cap.meterFor(buffer[offset]);
    }
    if (meter != null) meter.read(buffer, offset, n);
    return n;
  }

  @Override
  public long skip(long n) throws IOException {
    if (n <= 0) return 0;
    byte[] b = new byte[(int) Math.min(n, SKIP_BYTES)];
    return Math.max(0, read(b, 0, b.length));
  }
}
