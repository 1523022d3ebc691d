package io.zorvan.rte.extension.halvex;

import java.util.Iterator;
import org.json.JSONException;
import org.json.JSONObject;

/**
 * The layer's limits for one session, read once when it starts: each is what
 * the app set (HalvexHelper.setLayerSettings), else the system property of
 * the same name under "io.zorvan.halvex.", else the default; and each is
 * clamped into its range, so no value can overflow what is made of it.
 *
 * Thread rule: immutable. `current()` runs on the caller's thread at a start
 * (and on the warm-up thread); `setByApp` on the app's thread.
 */
final class Settings {
  /** One setting: its name, its default and the range it is clamped into. */
  enum Key {
    CONNECT_TIMEOUT_SECONDS("connectTimeoutSeconds", 10, MAX_SECONDS),
    ANSWER_TIMEOUT_SECONDS("answerTimeoutSeconds", 20, MAX_SECONDS),
    // The largest ring, bytes and slots, holds this much at the lowest rate;
    // the ring's own bound per rate comes after.
    MAX_QUEUED_AUDIO_SECONDS("maxQueuedAudioSeconds", 30,
        AudioHandoff.MAX_RING_BYTES / (8000 * 2 + AudioHandoff.FRAME_SLOTS_PER_SECOND * FrameRing.SLOT_BYTES)),
    MAX_INCOMING_MESSAGE_BYTES("maxIncomingMessageBytes", 1 << 20, Long.MAX_VALUE),
    MAX_PENDING_MESSAGES("maxPendingMessages", 256, Long.MAX_VALUE),
    MAX_PENDING_MESSAGE_BYTES("maxPendingMessageBytes", 4 << 20, Long.MAX_VALUE),
    // Not 0: the layer's own pings (LinkWatch), or where OkHttp's internals
    // do not allow them OkHttp's pinger at this interval. 0: no pings.
    PING_INTERVAL_SECONDS("pingIntervalSeconds", 4, MAX_SECONDS),
    // The dead window's floor: nothing back, and no write done, for this
    // long (or two round trips and a second when longer).
    MAX_WRITE_WAIT_SECONDS("maxWriteWaitSeconds", 4, MAX_SECONDS),
    // The slow window's floor (or twelve round trips when longer).
    SLOW_LINK_SECONDS("slowLinkSeconds", 10, MAX_SECONDS),
    // Linux doubles it: room for the audio in flight, with its packets'
    // overhead, on a link with a 3 s round trip; the layer itself keeps
    // what it writes ahead of the pongs small. 0: the system's.
    SEND_BUFFER_BYTES("sendBufferBytes", 256 << 10, Integer.MAX_VALUE),
    // A lost connection is replaced by a new one, its audio replayed: at
    // most this many tries in a row (0: never), within this window from the
    // first loss since the last progress; a train's tunnel lasts about 30 s.
    RECONNECT_ATTEMPTS("reconnectAttempts", 10, 1000),
    RECONNECT_WINDOW_SECONDS("reconnectWindowSeconds", 30, MAX_SECONDS),
    // Audio sent and not confirmed kept for a replay, in the ring beside the
    // outgoing bound: it costs as much memory as that bound per second.
    MAX_REPLAY_AUDIO_SECONDS("maxReplayAudioSeconds", 30, AudioHandoff.MAX_RING_BYTES / (8000 * 2)),
    // 0: a new connection takes the replay as fast as the link does; else
    // its audio goes at most this far ahead of real time, for a service that
    // refuses audio faster than that.
    REPLAY_LEAD_MILLIS("replayLeadMillis", 0, MAX_SECONDS * 1000),
    // How much audio one binary message carries while audio streams: the
    // audio is cut at every multiple of it on the session's clock, so the
    // event thread and OkHttp's writer wake once each per message, not per
    // frame. 0: one message per frame, a tick every 10 ms.
    AUDIO_MESSAGE_MILLIS("audioMessageMillis", 125, 1000);

    final String name;
    // The whole property key, a constant: a start makes no string for it.
    final String property;
    final long fallback;
    final long max;

    Key(String name, long fallback, long max) {
      this.name = name;
      this.property = PREFIX + name;
      this.fallback = fallback;
      this.max = max;
    }
  }

  // OkHttp takes timeouts of at most Integer.MAX_VALUE milliseconds and
  // throws past them.
  static final long MAX_SECONDS = Integer.MAX_VALUE / 1000;
  static final String PREFIX = "io.zorvan.halvex.";
  private static final Key[] KEYS = Key.values();

  // What the app set: a value per key, or null for none.
  private static volatile Long[] byApp = new Long[KEYS.length];

  private final long[] values = new long[KEYS.length];

  private Settings() {}

  /** [caller thread] The settings as they are now. */
  static Settings current() {
    Long[] app = byApp;
    Settings s = new Settings();
    for (int i = 0; i < KEYS.length; i++) {
      Key k = KEYS[i];
      s.values[i] = clamp(app[i] != null ? app[i] : property(k.property, k.fallback), k.max);
    }
    return s;
  }

  /**
   * [app's thread] Replaces what the app set with the members of this JSON
   * object, each a setting's name with a number; null or empty text clears
   * them. False, and nothing changes, for text that is not such an object.
   */
  static boolean setByApp(String objectJson) {
    Long[] next = new Long[KEYS.length];
    if (objectJson != null && !objectJson.trim().isEmpty()) {
      try {
        JSONObject o = new JSONObject(objectJson);
        for (Iterator<String> names = o.keys(); names.hasNext();) {
          String name = names.next();
          Key k = key(name);
          Object v = o.get(name);
          if (k == null || !(v instanceof Number)) return false;
          double d = ((Number) v).doubleValue();
          if (Double.isNaN(d)) return false;
          // Past a long's range a double saturates: clamped like the rest.
          next[k.ordinal()] = v instanceof Double || v instanceof Float ? (long) d : ((Number) v).longValue();
        }
      } catch (JSONException e) {
        return false;
      } catch (RuntimeException e) {
        return false;
      }
    }
    byApp = next;
    return true;
  }

  private static Key key(String name) {
    for (Key k : KEYS) {
      if (k.name.equals(name)) return k;
    }
    return null;
  }

  private static long property(String key, long fallback) {
    try {
      String v = System.getProperty(key);
      if (v != null) return number(v.trim());
    } catch (RuntimeException e) {
      // A bad value keeps the default.
    }
    return fallback;
  }

  // A whole number, or one in a double's notation ("9.3e15"), which
  // saturates past a long's range; NaN is refused.
  private static long number(String text) {
    try {
      return Long.parseLong(text);
    } catch (NumberFormatException e) {
      double d = Double.parseDouble(text);
      if (Double.isNaN(d)) throw e;
      return (long) d;
    }
  }

  static long clamp(long value, long max) {
    return Math.max(0, Math.min(value, max));
  }

  /** A copy with one value changed, clamped like the rest. */
  Settings with(Key k, long value) {
    Settings s = new Settings();
    System.arraycopy(values, 0, s.values, 0, values.length);
    s.values[k.ordinal()] = clamp(value, k.max);
    return s;
  }

  long get(Key k) {
    return values[k.ordinal()];
  }

  long millis(Key k) {
    return values[k.ordinal()] * 1000;
  }
}
