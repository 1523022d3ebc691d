package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.fail;

import io.zorvan.rte.extension.halvex.MeteredBytes.Source;
import io.zorvan.rte.extension.halvex.MeteredBytes.Split;
import java.io.InputStream;
import org.junit.Test;

/** A socket's input as the cap sees it: the meter its first byte picks, and reads of every kind. */
public final class MeteredInputStreamTest {
  private static final String RECORDS_OVER =
      "more than 8 bytes over TLS without a complete message (records and control frames counted)";

  private static byte[] bytes(String tokens) {
    return MeteredBytes.reads(tokens, Split.WHOLE).get(0);
  }

  @Test
  public void aByteReadAloneIsUnsignedAndTheEndIsMinusOne() throws Exception {
    Source source = new Source();
    InputStream in = new IncomingCap(8).metered(source);
    source.arrive(bytes("ff 01"));
    assertEquals(0xFF, in.read());
    assertEquals(0x01, in.read());
    assertEquals(-1, in.read());
  }

  @Test
  public void anEmptyReadPicksNoMeter() throws Exception {
    IncomingCap incoming = new IncomingCap(8);
    Source source = new Source();
    InputStream in = incoming.metered(source);
    source.arrive(new byte[0]);
    assertEquals(0, in.read(new byte[4], 0, 0));
    source.arrive(bytes("16 03 01 00 04 *4"));
    try {
      in.read(new byte[16], 0, 16);
      fail("the records, counted, cross the cap");
    } catch (IncomingCap.MessageTooLarge e) {
      assertEquals(RECORDS_OVER, e.getMessage());
    }
  }

  @Test
  public void skippedBytesAreCounted() throws Exception {
    IncomingCap incoming = new IncomingCap(8);
    Source source = new Source();
    InputStream in = incoming.metered(source);
    assertEquals(0, in.skip(0));
    assertEquals(0, in.skip(-1));
    source.arrive(bytes("16 03 01 00 02"));
    assertEquals(1, in.skip(1));
    assertEquals(4, in.skip(100));
    assertEquals(5, incoming.sinceMessage());
    assertEquals("at the end", 0, in.skip(1));
    assertNull(incoming.tripped());
    source.arrive(bytes("*4"));
    try {
      in.skip(4);
      fail("the skipped bytes cross the cap");
    } catch (IncomingCap.MessageTooLarge e) {
      assertEquals(RECORDS_OVER, incoming.tripped());
    }
  }
}
