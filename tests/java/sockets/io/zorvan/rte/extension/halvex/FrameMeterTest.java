package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertEquals;

import io.zorvan.rte.extension.halvex.MeteredBytes.Outcome;
import io.zorvan.rte.extension.halvex.MeteredBytes.Split;
import java.util.ArrayList;
import java.util.List;
import org.junit.Test;
import org.junit.runner.RunWith;
import org.junit.runners.Parameterized;
import org.junit.runners.Parameterized.Parameters;

/**
 * The frames a connection reads and the incoming cap, where the frames can
 * be seen: over ws://, and above TLS on a desktop VM (the records below
 * count nothing). Each case is read as written, in one read, and byte by
 * byte, with the same outcome.
 */
@RunWith(Parameterized.class)
public final class FrameMeterTest {
  // H CR LF CR LF: the upgrade's answer, as short as the cap of most cases allows.
  private static final String UP = "48 0d 0a 0d 0a ";
  private static final String OVER = IncomingCap.describe(8);
  private static final String ANSWER_OVER = IncomingCap.describe(8) + " (the upgrade's answer)";

  private static final Object[][] CASES = {
      // what, cap, the bytes, what trips the cap (null: nothing), the count since the last message
      {"the upgrade's answer alone", 8, UP, null, 0},
      {"an answer of exactly the cap", 8, "48 48 48 48 0d 0a 0d 0a", null, 0},
      {"an answer one byte over the cap", 8, "48 48 48 48 48 0d 0a 0d 0a", ANSWER_OVER, 0},
      {"an answer whose lines never end in an empty one", 8, "48 0d 0a 48 0d 0a 48 0d 0a", ANSWER_OVER, 0},
      {"an answer with CR twice before its empty line", 8, "0d 0d 0a 0d 0a 81 02 61 62", null, 0},
      {"an answer with LF twice before its empty line", 8, "0d 0a 0a 0d 0a 0d 0a 81 01 61", null, 0},
      {"an answer with a bare LF before CR LF", 8, "48 0a 0d 0a 0d 0a 81 01 61", null, 0},
      {"the answer's bytes count toward no message", 8, "48 48 48 48 0d 0a 0d 0a 81 08 *8", null, 0},
      {"the answer's end split across reads", 8, "48 0d | 0a | 0d | 0a 81 | 02 61 62", null, 0},
      {"the bytes after the answer in its read", 8, UP + "89 00", null, 2},

      {"7-bit length: a message of exactly the cap", 8, UP + "81 08 *8", null, 0},
      {"7-bit length: one byte over", 8, UP + "81 09 *9", OVER, 0},
      {"16-bit length: exactly the cap", 8, UP + "81 7e 00 08 *8", null, 0},
      {"16-bit length: one byte over", 8, UP + "81 7e 00 09 *9", OVER, 0},
      {"16-bit length of 256, then a ping", 256, UP + "82 7e 01 00 *256 89 00", null, 2},
      {"64-bit length: exactly the cap", 8, UP + "81 7f 00 00 00 00 00 00 00 08 *8", null, 0},
      {"64-bit length: one byte over", 8, UP + "81 7f 00 00 00 00 00 00 00 09 *9", OVER, 0},
      {"64-bit length of 256, then a ping", 256, UP + "82 7f 00 00 00 00 00 00 01 00 *256 89 00", null, 2},
      {"64-bit length of 2^56: the cap ends it", 8, UP + "82 7f 01 00 00 00 00 00 00 00 *9", OVER, 0},
      {"64-bit length of 2^32: the cap ends it", 8, UP + "82 7f 00 00 00 01 00 00 00 00 *9", OVER, 0},
      {"64-bit length with its top bit set: the cap ends it", 8,
       UP + "82 7f 80 00 00 00 00 00 00 00 89 00 89 00 89 00 89 00 89", OVER, 0},

      {"masked, 7-bit: the key is no payload", 8, UP + "81 88 01 02 03 04 *8", null, 0},
      {"masked, 7-bit: one byte over", 8, UP + "81 89 01 02 03 04 *9", OVER, 0},
      {"masked, 16-bit", 8, UP + "81 fe 00 08 01 02 03 04 *8 89 00", null, 2},
      {"masked, 64-bit: the longest header", 8, UP + "81 ff 00 00 00 00 00 00 00 08 01 02 03 04 *8 89 00", null, 2},

      {"four fragments of exactly the cap", 8, UP + "01 02 *2 00 02 *2 00 02 *2 80 02 *2", null, 0},
      {"four fragments one byte over", 8, UP + "01 02 *2 00 02 *2 00 02 *2 80 03 *3", OVER, 0},
      {"pings and pongs between fragments count toward no message", 8,
       UP + "01 04 *4 89 7d *125 8a 02 70 70 80 04 *4", null, 0},
      {"a ping between fragments does not end the message", 8, UP + "01 04 *4 89 00 80 05 *5", OVER, 0},
      {"a close between fragments neither counts nor ends the message", 8,
       UP + "01 04 *4 88 02 03 e8 80 05 *5", OVER, 0},
      {"a close after a message counts since it, toward no message", 8, UP + "81 08 *8 88 0a 03 e8 *8", null, 12},
      {"after a text message the count starts again", 8, UP + "81 08 *8 82 08 *8", null, 0},
      {"an empty final fragment ends the message", 8, UP + "01 04 *4 80 00 81 08 *8", null, 0},
      {"an empty text message", 8, UP + "81 00", null, 0},
      {"a ping alone", 8, UP + "89 02 70 70", null, 4},
      {"a message under way: its header and payload so far", 8, UP + "81 08 *4", null, 6},
      {"a header cut short", 8, UP + "81 02 61 62 81 7e 00", null, 3},
      {"a header split across reads", 8, UP + "81 | 7e | 00 | 08 | *3 | *5 89 | 00", null, 2},
  };

  @Parameters(name = "{0} [{1}, {2}]")
  public static List<Object[]> cases() {
    List<Object[]> all = new ArrayList<>();
    for (Object[] c : CASES) {
      for (Split split : Split.values()) {
        all.add(new Object[] {c[0], split, "ws://", c});
        all.add(new Object[] {c[0], split, "above TLS", c});
      }
    }
    return all;
  }

  private final Split split;
  private final boolean aboveTls;
  private final Object[] c;

  public FrameMeterTest(String name, Split split, String where, Object[] c) {
    this.split = split;
    this.aboveTls = where.equals("above TLS");
    this.c = c;
  }

  @Test
  public void theCapCountsTheMessageUnderWayAlone() throws Exception {
    IncomingCap incoming = new IncomingCap((Integer) c[1]);
    String bytes = (String) c[2];
    Outcome got = aboveTls ? MeteredBytes.readAboveTls(incoming, bytes, split) : MeteredBytes.read(incoming, bytes, split);
    assertEquals(new Outcome((String) c[3], (Integer) c[4]), got);
  }
}
