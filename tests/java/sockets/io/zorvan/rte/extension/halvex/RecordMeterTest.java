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
 * The incoming cap on the plain socket under TLS, where only records can be
 * seen, as on Android: every byte since the last complete message counts
 * (`!` where OkHttp delivers one; the first is the upgrade's answer). With
 * the frames metered above TLS (a desktop VM) the same bytes count nothing.
 * Each case is read as written, in one read between deliveries, and byte by
 * byte, with the same outcome.
 */
@RunWith(Parameterized.class)
public final class RecordMeterTest {
  private static final String OVER =
      "more than 8 bytes over TLS without a complete message (records and control frames counted)";

  private static final Object[][] CASES = {
      // what, the bytes (cap 8), what trips the cap (null: nothing), the count since the last message
      {"the handshake up to the cap", "16 03 01 00 03 *3", null, 8},
      {"the handshake one byte over", "16 03 01 00 04 *4", OVER, 0},
      {"the open starts the count again", "16 03 01 00 03 *3 ! 17 03 03 00 03", null, 5},
      {"exactly the cap since the open", "16 ! 17 03 03 00 03 *3", null, 8},
      {"one byte over since the open", "16 ! 17 03 03 00 03 *4", OVER, 0},
      {"a ping's record counts", "16 ! 17 03 03 00 02 89 00", null, 7},
      {"two pings' records without a message go over", "16 ! 17 03 03 00 02 89 00 | 17 03 03 00 02 89 00", OVER, 0},
      {"each complete message starts the count again", "16 ! *8 ! *8 ! *8 !", null, 0},
      {"the count since the last complete message", "16 ! *8 ! *5", null, 5},
      {"a message of the cap fails: its record and frame headers count",
       "16 ! 17 03 03 00 03 81 01 61 ! 17 03 03 00 0a 81 08 *8", OVER, 0},
      {"split across reads", "16 03 | 01 00 | 03 ! 17 | 03 03 | 00 03 *2 | *1", null, 8},
  };

  @Parameters(name = "{0} [{1}, {2}]")
  public static List<Object[]> cases() {
    List<Object[]> all = new ArrayList<>();
    for (Object[] c : CASES) {
      for (Split split : Split.values()) {
        all.add(new Object[] {c[0], split, "records counted", c});
        all.add(new Object[] {c[0], split, "frames metered above TLS", c});
      }
    }
    return all;
  }

  private final Split split;
  private final boolean aboveTls;
  private final Object[] c;

  public RecordMeterTest(String name, Split split, String how, Object[] c) {
    this.split = split;
    this.aboveTls = how.equals("frames metered above TLS");
    this.c = c;
  }

  @Test
  public void theCapCountsEveryByteSinceTheLastMessageOrNoneAboveTls() throws Exception {
    IncomingCap incoming = new IncomingCap(8);
    if (aboveTls) incoming.meterAboveTls();
    Outcome expected = aboveTls ? new Outcome(null, 0) : new Outcome((String) c[2], (Integer) c[3]);
    assertEquals(expected, MeteredBytes.read(incoming, (String) c[1], split));
  }
}
