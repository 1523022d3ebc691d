package io.zorvan.rte.extension.halvex;

import java.lang.reflect.Field;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicReference;

/**
 * The layer's private state some tests read, by reflection, until the layer
 * has a seam for each; every read names the seam it needs.
 */
final class LayerInternals {
  private LayerInternals() {}

  // Seam needed: the recognition service's fed session, from the service holder.
  static Object fedAsrSession() throws Exception {
    return field(HalvexHelper.class, null, "ASR", "fed");
  }

  // Seam needed: the audio hand-off's "asleep" state (the tick stopped until a frame or a stop wakes it).
  static boolean asleep(Object session) throws Exception {
    return (Boolean) field(SpeechSession.class, session, "asleep");
  }

  // Seam needed: a sink that records when the end marker is queued.
  static boolean endQueued(Object session) throws Exception {
    return (Boolean) field(SpeechSession.class, session, "endQueued");
  }

  // Seam needed: the recognition service holder's open and fed sessions.
  static List<Object> heldAsrSessions() throws Exception {
    Object service = field(HalvexHelper.class, null, "ASR");
    List<Object> held = new ArrayList<>();
    for (String name : new String[] {"open", "fed"}) {
      Object session = field(service.getClass(), service, name);
      if (session != null) held.add(name + " " + session);
    }
    return held;
  }

  // Seam needed: the bounded inbox's count of waiting messages.
  static long pendingAsrMessages() throws Exception {
    Object session = field(HalvexHelper.class, null, "ASR", "open");
    Field inbox = SpeechSession.class.getDeclaredField("inbox");
    Field pending = SpeechSession.class.getDeclaredField("pendingMessages");
    inbox.setAccessible(true);
    pending.setAccessible(true);
    synchronized (inbox.get(session)) {
      return pending.getLong(session);
    }
  }

  // A private field, of `owner` or of the object in the field before it.
  private static Object field(Class<?> type, Object owner, String... names) throws Exception {
    Object value = owner;
    for (String name : names) {
      Field f = (value == null ? type : value.getClass()).getDeclaredField(name);
      f.setAccessible(true);
      value = f.get(value);
      if (value instanceof AtomicReference) value = ((AtomicReference<?>) value).get();
    }
    return value;
  }
}
