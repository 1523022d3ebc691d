package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Bytes as a connection reads them, written as hex, read through a session's
 * IncomingCap, and what the cap made of them.
 *
 * Tokens, space-separated: `hh` a byte; `*N` N payload bytes ("a"); `|` a
 * read ends; `!` OkHttp delivers a complete message (messageDone), as it
 * does on its reader thread between reads.
 */
final class MeteredBytes {
  /** How the bytes arrive. */
  enum Split {
    AS_WRITTEN, WHOLE, BYTE_BY_BYTE;

    @Override
    public String toString() {
      return name().toLowerCase().replace('_', ' ');
    }
  }

  /** What the cap made of the bytes: what tripped it (null: nothing) and the count since the last message. */
  static final class Outcome {
    final String tripped;
    final long sinceMessage;

    Outcome(String tripped, long sinceMessage) {
      this.tripped = tripped;
      this.sinceMessage = tripped == null ? sinceMessage : -1;  // no count is asked of a tripped cap
    }

    @Override
    public boolean equals(Object o) {
      return o instanceof Outcome && String.valueOf(tripped).equals(String.valueOf(((Outcome) o).tripped))
          && sinceMessage == ((Outcome) o).sinceMessage;
    }

    @Override
    public int hashCode() {
      return String.valueOf(tripped).hashCode() + (int) sinceMessage;
    }

    @Override
    public String toString() {
      return tripped != null ? "tripped: " + tripped : "passed, " + sinceMessage + " bytes since the last message";
    }
  }

  private static final byte[] DONE = new byte[0];
  private static final byte PAYLOAD = 'a';

  private MeteredBytes() {}

  /** The reads the tokens make (DONE between them where a message is delivered), split as asked. */
  static List<byte[]> reads(String tokens, Split split) {
    List<byte[]> reads = new ArrayList<>();
    ByteArrayOutputStream read = new ByteArrayOutputStream();
    for (String token : tokens.trim().split("\\s+")) {
      if (token.equals("!") || token.equals("|") && split == Split.AS_WRITTEN) {
        if (read.size() > 0) reads.add(read.toByteArray());
        read.reset();
        if (token.equals("!")) reads.add(DONE);
      } else if (token.startsWith("*")) {
        for (int k = Integer.parseInt(token.substring(1)); k > 0; k--) read.write(PAYLOAD);
      } else if (!token.equals("|")) {
        read.write(Integer.parseInt(token, 16));
      }
    }
    if (read.size() > 0) reads.add(read.toByteArray());
    if (split != Split.BYTE_BY_BYTE) return reads;
    List<byte[]> bytes = new ArrayList<>();
    for (byte[] r : reads) {
      if (r == DONE) bytes.add(DONE);
      for (byte b : r) bytes.add(new byte[] {b});
    }
    return bytes;
  }

  /** Bytes as a socket gives them to whoever reads it: what has arrived, as much as a read asks. */
  static final class Source extends InputStream {
    private byte[] next;

    void arrive(byte[] read) {
      next = read;
    }

    @Override
    public int read() {
      throw new AssertionError("the metered stream reads whole buffers from the socket");
    }

    @Override
    public int read(byte[] b, int offset, int length) {
      if (next == null) return -1;
      int n = Math.min(length, next.length);
      System.arraycopy(next, 0, b, offset, n);
      next = n == next.length ? null : Arrays.copyOfRange(next, n, next.length);
      return n;
    }
  }

  /** The cap's outcome when `tokens` arrive on one stream read through `incoming`. */
  static Outcome read(IncomingCap incoming, String tokens, Split split) throws IOException {
    Source source = new Source();
    InputStream in = incoming.metered(source);
    try {
      for (byte[] r : reads(tokens, split)) {
        if (r == DONE) {
          incoming.messageDone();
        } else {
          readThrough(in, source, r, split);
        }
      }
    } catch (IncomingCap.MessageTooLarge e) {
      assertEquals("the cause kept for the session", e.getMessage(), incoming.tripped());
      return new Outcome(e.getMessage(), 0);
    }
    assertEquals("nothing tripped", null, incoming.tripped());
    return new Outcome(null, incoming.sinceMessage());
  }

  /**
   * The cap's outcome when `tokens` arrive decrypted above TLS, as on a
   * desktop VM: each read of the decrypted stream comes after the record
   * that carried it was read, through the same cap, from the socket below.
   */
  static Outcome readAboveTls(IncomingCap incoming, String tokens, Split split) throws IOException {
    incoming.meterAboveTls();
    Source tls = new Source();
    InputStream records = incoming.metered(tls);
    Source source = new Source();
    InputStream in = incoming.metered(source);
    try {
      // A handshake far over the cap: the records count nothing.
      readThrough(records, tls, record(TLS_HANDSHAKE, new byte[HANDSHAKE_BYTES]), Split.WHOLE);
      for (byte[] r : reads(tokens, split)) {
        if (r == DONE) {
          incoming.messageDone();
        } else {
          readThrough(records, tls, record(TLS_APPLICATION_DATA, r), Split.WHOLE);
          readThrough(in, source, r, split);
        }
      }
    } catch (IncomingCap.MessageTooLarge e) {
      assertEquals("the cause kept for the session", e.getMessage(), incoming.tripped());
      return new Outcome(e.getMessage(), 0);
    }
    assertEquals("nothing tripped", null, incoming.tripped());
    return new Outcome(null, incoming.sinceMessage());
  }

  private static final int TLS_HANDSHAKE = 0x16;
  private static final int TLS_APPLICATION_DATA = 0x17;
  private static final int HANDSHAKE_BYTES = 4000;
  private static final int TLS_TAG_BYTES = 16;

  // A TLS 1.2 record around `content`, its tag made up.
  private static byte[] record(int type, byte[] content) {
    int length = content.length + TLS_TAG_BYTES;
    ByteArrayOutputStream r = new ByteArrayOutputStream();
    r.write(type);
    r.write(3);
    r.write(3);
    r.write(length >> 8);
    r.write(length);
    r.write(content, 0, content.length);
    r.write(new byte[TLS_TAG_BYTES], 0, TLS_TAG_BYTES);
    return r.toByteArray();
  }

  /** One read of `r` through `in`, which must hand the bytes on unchanged. */
  static void readThrough(InputStream in, Source source, byte[] r, Split split) throws IOException {
    source.arrive(r);
    if (split == Split.BYTE_BY_BYTE) {
      assertEquals("the byte read", r[0] & 0xFF, in.read());
      return;
    }
    // At an offset, so that a meter that reads from the buffer's start shows.
    byte[] buffer = new byte[r.length + 3];
    Arrays.fill(buffer, (byte) TLS_HANDSHAKE);
    assertEquals("the bytes read", r.length, in.read(buffer, 3, r.length));
    byte[] got = new byte[r.length];
    System.arraycopy(buffer, 3, got, 0, r.length);
    assertArrayEquals("the bytes handed on", r, got);
  }
}
