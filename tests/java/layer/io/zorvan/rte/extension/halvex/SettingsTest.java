package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import org.junit.After;
import org.junit.Test;

/** The settings: the app's over the system properties over the defaults, each clamped into its range. */
public final class SettingsTest {
  private static final Settings.Key QUEUED = Settings.Key.MAX_QUEUED_AUDIO_SECONDS;

  @After
  public void clear() {
    Settings.setByApp(null);
    for (Settings.Key k : Settings.Key.values()) System.clearProperty(k.property);
  }

  @Test
  public void eachSettingHasItsDefaultWhenNothingIsSet() {
    Settings s = Settings.current();
    long[][] defaults = {
        {10, Settings.Key.CONNECT_TIMEOUT_SECONDS.ordinal()}, {20, Settings.Key.ANSWER_TIMEOUT_SECONDS.ordinal()},
        {30, QUEUED.ordinal()}, {1 << 20, Settings.Key.MAX_INCOMING_MESSAGE_BYTES.ordinal()},
        {256, Settings.Key.MAX_PENDING_MESSAGES.ordinal()}, {4 << 20, Settings.Key.MAX_PENDING_MESSAGE_BYTES.ordinal()},
        {4, Settings.Key.PING_INTERVAL_SECONDS.ordinal()}, {4, Settings.Key.MAX_WRITE_WAIT_SECONDS.ordinal()},
        {10, Settings.Key.SLOW_LINK_SECONDS.ordinal()}, {256 << 10, Settings.Key.SEND_BUFFER_BYTES.ordinal()},
        {10, Settings.Key.RECONNECT_ATTEMPTS.ordinal()}, {30, Settings.Key.RECONNECT_WINDOW_SECONDS.ordinal()},
        {30, Settings.Key.MAX_REPLAY_AUDIO_SECONDS.ordinal()}, {0, Settings.Key.REPLAY_LEAD_MILLIS.ordinal()},
        {125, Settings.Key.AUDIO_MESSAGE_MILLIS.ordinal()},
    };
    assertEquals(Settings.Key.values().length, defaults.length);
    for (long[] d : defaults) {
      Settings.Key k = Settings.Key.values()[(int) d[1]];
      assertEquals(k.name, d[0], s.get(k));
    }
    assertEquals(4000, s.millis(Settings.Key.PING_INTERVAL_SECONDS));
  }

  @Test
  public void theAppsValueComesBeforeThePropertyWhichComesBeforeTheDefault() {
    System.setProperty("io.zorvan.halvex.pingIntervalSeconds", "7");
    assertEquals(7, Settings.current().get(Settings.Key.PING_INTERVAL_SECONDS));
    assertTrue(Settings.setByApp("{\"pingIntervalSeconds\": 9, \"maxPendingMessages\": 12}"));
    Settings s = Settings.current();
    assertEquals(9, s.get(Settings.Key.PING_INTERVAL_SECONDS));
    assertEquals(12, s.get(Settings.Key.MAX_PENDING_MESSAGES));
    assertEquals("one the app left out keeps its default", 4, s.get(Settings.Key.MAX_WRITE_WAIT_SECONDS));
    // A new call replaces the app's settings as a whole.
    assertTrue(Settings.setByApp("{\"maxPendingMessages\": 13}"));
    assertEquals(7, Settings.current().get(Settings.Key.PING_INTERVAL_SECONDS));
    assertTrue(Settings.setByApp(""));
    assertEquals(256, Settings.current().get(Settings.Key.MAX_PENDING_MESSAGES));
  }

  @Test
  public void aSessionKeepsTheSettingsItStartedWith() {
    Settings before = Settings.current();
    assertTrue(Settings.setByApp("{\"answerTimeoutSeconds\": 1}"));
    assertEquals(20, before.get(Settings.Key.ANSWER_TIMEOUT_SECONDS));
    assertEquals(1, Settings.current().get(Settings.Key.ANSWER_TIMEOUT_SECONDS));
  }

  @Test
  public void valuesOutOfRangeAreClampedNeverOverflowed() {
    // property or JSON text, and the value it must come to
    Object[][] cases = {
        {QUEUED, "9.3e15", QUEUED.max},
        {QUEUED, "9300000000000000", QUEUED.max},
        {QUEUED, "-1", 0L},
        {QUEUED, "1e400", QUEUED.max},
        {QUEUED, "-1e400", 0L},
        {Settings.Key.CONNECT_TIMEOUT_SECONDS, "99999999999", Settings.MAX_SECONDS},
        {Settings.Key.SEND_BUFFER_BYTES, "1000000000000", (long) Integer.MAX_VALUE},
        {Settings.Key.MAX_INCOMING_MESSAGE_BYTES, "9223372036854775807", Long.MAX_VALUE},
        {Settings.Key.PING_INTERVAL_SECONDS, " 5 ", 5L},
        {Settings.Key.PING_INTERVAL_SECONDS, "2.9", 2L},
        // Not a number: the default.
        {Settings.Key.PING_INTERVAL_SECONDS, "NaN", 4L},
        {Settings.Key.PING_INTERVAL_SECONDS, "four", 4L},
    };
    for (Object[] c : cases) {
      Settings.Key k = (Settings.Key) c[0];
      System.setProperty(k.property, (String) c[1]);
      assertEquals("property " + k.name + "=" + c[1], c[2], Settings.current().get(k));
      System.clearProperty(k.property);
      String json = "{\"" + k.name + "\":" + ((String) c[1]).trim() + "}";
      if (Settings.setByApp(json)) assertEquals("app's " + json, c[2], Settings.current().get(k));
      Settings.setByApp(null);
    }
    // Whatever is made of the largest values stays in range.
    assertTrue(Settings.current().with(Settings.Key.CONNECT_TIMEOUT_SECONDS, Long.MAX_VALUE)
        .millis(Settings.Key.CONNECT_TIMEOUT_SECONDS) <= Integer.MAX_VALUE);
    assertEquals(QUEUED.max, Settings.current().with(QUEUED, Long.MAX_VALUE).get(QUEUED));
  }

  @Test
  public void textThatIsNotAnObjectOfKnownNumbersChangesNothing() {
    assertTrue(Settings.setByApp("{\"pingIntervalSeconds\": 9}"));
    String[] refused = {
        "[1]", "{", "{\"pingIntervalSecond\": 1}", "{\"pingIntervalSeconds\": \"1\"}",
        "{\"pingIntervalSeconds\": true}", "{\"pingIntervalSeconds\": null}", "7",
    };
    for (String text : refused) {
      assertFalse(text, Settings.setByApp(text));
      assertEquals(text, 9, Settings.current().get(Settings.Key.PING_INTERVAL_SECONDS));
    }
  }
}
