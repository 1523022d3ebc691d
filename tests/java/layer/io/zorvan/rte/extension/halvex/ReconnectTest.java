package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import io.zorvan.rte.extension.halvex.ResumeServer.Fault;
import io.zorvan.rte.extension.halvex.ResumeServer.Kind;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import org.json.JSONObject;
import org.junit.Rule;
import org.junit.Test;

/**
 * A session that outlives its connection: each fault the service makes is
 * resumed on a new connection, and the service has heard the session's audio
 * whole, once on its clock, with no byte lost, repeated or reordered; the app
 * sees one session with the final answers of one that never lost its
 * connection, and the connection's events.
 */
public final class ReconnectTest {
  @Rule public final LayerReset reset = new LayerReset();

  // 3.5 s of 16 kHz audio, a final answer at each second of it.
  private static final int AUDIO_BYTES = 112000;
  private static final int UTTERANCE_BYTES = 32000;
  private static final List<String> FINALS = Arrays.asList("u1", "u2", "u3", "rest");
  private static final String DONE = "{\"code\":1000,\"reason\":\"done\"}";

  @Test
  public void eachRetryableLossIsResumedWithTheAudioWholeAtTheService() throws Exception {
    Object[][] cases = {
        {Kind.DROP, "lost"}, {Kind.RESET, "lost"}, {Kind.GOING_AWAY, "going_away"},
        {Kind.RESTART, "going_away"}, {Kind.MUTE, "dead_link"},
    };
    HalvexHelper.setLayerSettings("{\"pingIntervalSeconds\":1}");
    byte[] audio = audio(AUDIO_BYTES, 1);
    for (Object[] c : cases) {
      String what = c[0] + ": ";
      try (ResumeServer service = new ResumeServer(UTTERANCE_BYTES, new Fault((Kind) c[0], 40000))) {
        List<ExtensionControl.Event> events = run(service, audio, "asr");
        assertResumed(what, events, service, audio, FINALS);
        JSONObject reconnecting = new JSONObject(valuesOf(events, "asr_connection").get(0));
        assertEquals(what + reconnecting, c[1], reconnecting.getString("cause"));
        assertEquals(what + reconnecting, 1, reconnecting.getInt("attempt"));
        JSONObject resumed = new JSONObject(valuesOf(events, "asr_connection").get(1));
        assertEquals(what + resumed, "resumed", resumed.getString("state"));
        assertEquals(what + resumed, 0, resumed.getLong("lostMillis"));
        // What the first connection took past the confirmed second, at least.
        assertTrue(what + resumed, resumed.getLong("replayedMillis") >= 250);
        assertTrue(what + "the first connection's options carry no offset",
            !service.conns().get(0).options.contains("offsetMillis"));
      }
    }
  }

  // The app's word moves the session at once, with no loss to wait for.
  @Test
  public void networkChangedMovesTheSessionAtOnce() throws Exception {
    byte[] audio = audio(AUDIO_BYTES, 2);
    try (ResumeServer service = new ResumeServer(UTTERANCE_BYTES)) {
      Sessions.startAsr(service.url());
      stream(audio, 0, 48000, "asr");
      Log log = new Log();
      log.waitFor("asr_result", 1);
      long called = System.nanoTime();
      HalvexHelper.networkChanged();
      log.waitFor("asr_connection", 2);
      // Into the test's log, for the figures.
      System.out.println("networkChanged() to resumed: " + (System.nanoTime() - called) / 1000 + " us");
      stream(audio, 48000, AUDIO_BYTES, "asr");
      HalvexHelper.stopAsr();
      List<ExtensionControl.Event> events = log.waitFor("asr_closed", 1);
      assertResumed("", events, service, audio, FINALS);
      assertEquals("{\"state\":\"reconnecting\",\"cause\":\"network_changed\",\"attempt\":1}",
          valuesOf(events, "asr_connection").get(0));
    }
  }

  // A new connection that is lost in its replay is replaced in turn.
  @Test
  public void aLossDuringTheReplayIsResumedAgain() throws Exception {
    byte[] audio = audio(AUDIO_BYTES, 3);
    try (ResumeServer service = new ResumeServer(UTTERANCE_BYTES, new Fault(Kind.DROP, 40000),
        new Fault(Kind.DROP, 1))) {
      List<ExtensionControl.Event> events = run(service, audio, "asr");
      assertResumed("", events, service, audio, FINALS);
      assertEquals(events.toString(), 4, valuesOf(events, "asr_connection").size());
      assertEquals(3, service.conns().size());
    }
  }

  // A service killed mid-stream and started again on the same port; the
  // stop comes while the session is between connections.
  @Test
  public void aServiceStartedAgainOnTheSamePortGetsTheRest() throws Exception {
    byte[] audio = audio(AUDIO_BYTES, 4);
    ResumeServer first = new ResumeServer(UTTERANCE_BYTES);
    int port = first.port();
    Sessions.startAsr(first.url());
    stream(audio, 0, 48000, "asr");
    Log log = new Log();
    log.waitFor("asr_result", 1);
    first.close();
    log.waitFor("asr_connection", 1);
    stream(audio, 48000, AUDIO_BYTES, "asr");
    HalvexHelper.stopAsr();
    try (ResumeServer again = new ResumeServer(port, UTTERANCE_BYTES)) {
      List<ExtensionControl.Event> events = log.waitFor("asr_closed", 1);
      assertNull(events.toString(), Sessions.causeOf(events, "asr"));
      assertEquals(events.toString(), DONE, events.get(events.size() - 1).value);
      assertEquals(events.toString(), FINALS, finalsOf(events));
      // The first service confirmed its first second; the second took the rest.
      ResumeServer.Conn c = again.conns().get(again.conns().size() - 1);
      assertEquals(1000, c.offsetMillis);
      assertArrayEquals(Arrays.copyOfRange(audio, 32000, AUDIO_BYTES), c.audio.toByteArray());
    }
  }

  // Evaluation confirms nothing before its one result: it replays whole.
  @Test
  public void evaluationReplaysTheWholeUtterance() throws Exception {
    byte[] audio = audio(64000, 5);
    try (ResumeServer service = new ResumeServer(UTTERANCE_BYTES, new Fault(Kind.DROP, 40000))) {
      List<ExtensionControl.Event> events = run(service, audio, "eval");
      assertNull(events.toString(), Sessions.causeOf(events, "eval"));
      assertEquals(events.toString(), Arrays.asList("{\"type\":\"result\",\"score\":64000}"),
          valuesOf(events, "eval_result"));
      ResumeServer.Conn c = service.conns().get(1);
      assertEquals(0, c.offsetMillis);
      assertArrayEquals(audio, c.audio.toByteArray());
    }
  }

  // Past the replay bound the session resumes with what it holds, and says
  // what it could not replay; the service hears the rest in place.
  @Test
  public void audioPastTheReplayBoundIsNamedLost() throws Exception {
    HalvexHelper.setLayerSettings("{\"maxReplayAudioSeconds\":1}");
    byte[] audio = audio(AUDIO_BYTES, 6);
    try (ResumeServer service = new ResumeServer(0, new Fault(Kind.DROP, 96000))) {
      List<ExtensionControl.Event> events = run(service, audio, "asr");
      assertNull(events.toString(), Sessions.causeOf(events, "asr"));
      JSONObject resumed = new JSONObject(valuesOf(events, "asr_connection").get(1));
      long lost = resumed.getLong("lostMillis");
      assertTrue(resumed.toString(), lost >= 2000);
      ResumeServer.Conn c = service.conns().get(1);
      assertEquals(lost, c.offsetMillis);
      assertEquals(1000, resumed.getLong("replayedMillis"));
      assertArrayEquals(Arrays.copyOfRange(audio, (int) lost * 32, AUDIO_BYTES), c.audio.toByteArray());
    }
  }

  // Each end that no retry helps, or that the settings allow no more of.
  @Test
  public void aLossNotWorthARetryEndsTheSessionNamed() throws Exception {
    byte[] audio = audio(AUDIO_BYTES, 7);
    // Off: the loss ends it as before.
    HalvexHelper.setLayerSettings("{\"reconnectAttempts\":0}");
    try (ResumeServer service = new ResumeServer(UTTERANCE_BYTES, new Fault(Kind.DROP, 40000))) {
      List<ExtensionControl.Event> events = run(service, audio, "asr");
      assertEquals(events.toString(), "lost", Sessions.causeOf(events.subList(events.size() - 2, events.size()), "asr"));
      assertTrue(valuesOf(events, "asr_connection").isEmpty());
    }
    // A final before the end marker no longer makes a later 1001 a normal end.
    try (ResumeServer service = new ResumeServer(UTTERANCE_BYTES, new Fault(Kind.GOING_AWAY, 40000))) {
      List<ExtensionControl.Event> events = run(service, audio, "asr");
      assertEquals(events.toString(), "going_away",
          Sessions.causeOf(events.subList(events.size() - 2, events.size()), "asr"));
    }
    HalvexHelper.setLayerSettings(null);
    // Refused at the upgrade of the new connection: at once, and no more tries.
    try (ResumeServer service = new ResumeServer(UTTERANCE_BYTES, new Fault(Kind.DROP, 40000),
        new Fault(Kind.REFUSE, 0))) {
      List<ExtensionControl.Event> events = run(service, audio, "asr");
      List<ExtensionControl.Event> end = events.subList(events.size() - 2, events.size());
      assertEquals(events.toString(), "refused", Sessions.causeOf(end, "asr"));
      assertTrue(Sessions.failedWith(end, "asr"), Sessions.failedWith(end, "asr").contains("401"));
      assertEquals(2, service.conns().size());
    }
  }

  // A service that never comes back: the session ends within the window,
  // or after the tries, named by the last cause with the audio it lost.
  @Test
  public void aServiceThatNeverComesBackEndsTheSessionWithinTheBounds() throws Exception {
    String[][] cases = {
        {"{\"reconnectWindowSeconds\":2,\"reconnectAttempts\":100}", "in 2 s"},
        {"{\"reconnectWindowSeconds\":30,\"reconnectAttempts\":3}", "after 3 tries"},
    };
    byte[] audio = audio(AUDIO_BYTES, 8);
    for (String[] c : cases) {
      HalvexHelper.setLayerSettings(c[0]);
      ResumeServer service = new ResumeServer(UTTERANCE_BYTES);
      Sessions.startAsr(service.url());
      stream(audio, 0, 48000, "asr");
      Log log = new Log();
      log.waitFor("asr_result", 1);
      service.goAway();
      long lostAt = System.nanoTime();
      List<ExtensionControl.Event> events = log.waitFor("asr_closed", 1);
      long seconds = (System.nanoTime() - lostAt) / 1_000_000_000L;
      assertTrue(c[0] + " ended after " + seconds + " s", seconds < 10);
      List<ExtensionControl.Event> end = events.subList(events.size() - 2, events.size());
      String message = Sessions.failedWith(end, "asr");
      assertNotNull(events.toString(), message);
      assertEquals(message, "lost", Sessions.causeOf(end, "asr"));
      assertTrue(message, message.contains("the connection was closed during the handshake"));
      service.close();
      // The service confirmed the first second of the 1.5 s it was given.
      assertTrue(message, message.startsWith("not resumed after ") && message.contains(c[1])
          && message.contains(" 500 ms of audio not delivered: "));
    }
  }

  // While the session is between connections, each call that ends it ends
  // it at once, with nothing of it after its closing.
  @Test
  public void aSessionBetweenConnectionsEndsAtEachCallThatEndsIt() throws Exception {
    String[] calls = {"cancel", "replace", "init"};
    byte[] audio = audio(AUDIO_BYTES, 9);
    for (String call : calls) {
      ResumeServer service = new ResumeServer(UTTERANCE_BYTES);
      Sessions.startAsr(service.url());
      stream(audio, 0, 48000, "asr");
      Log log = new Log();
      log.waitFor("asr_result", 1);
      service.goAway();
      log.waitFor("asr_connection", 1);
      String expected;
      if (call.equals("cancel")) {
        HalvexHelper.cancelSessions("gone");
        expected = "{\"code\":-1,\"reason\":\"gone\"}";
      } else if (call.equals("replace")) {
        HalvexHelper.startAsr("", "en", "pcm", "16k", "", false, false, "", "");
        expected = "{\"code\":-1,\"reason\":\"replaced by a new session\"}";
      } else {
        HalvexHelper.initAsr("appkey", "secret", "ws://127.0.0.1:1/");
        expected = "{\"code\":-1,\"reason\":\"init_asr during the session: no more audio reaches it\"}";
      }
      List<ExtensionControl.Event> events = log.waitFor("asr_closed", 1);
      assertEquals(call + ": " + events, expected, valuesOf(events, "asr_closed").get(0));
      assertTrue(call + ": " + events, valuesOf(events.subList(0, events.indexOf(closedEvent(events))), "error").isEmpty());
      HalvexHelper.cancelSessions("test over");
      Thread.sleep(600);
      for (ExtensionControl.Event e : ExtensionControl.take()) {
        assertTrue(call + ": after its closing " + e, !e.key.equals("asr_connection"));
      }
      service.close();
    }
  }

  // 100 moves in one session: every one resumed, the audio whole, and no
  // thread of a connection left behind.
  @Test
  public void aHundredResumesLeaveNoThreadAndLoseNoByte() throws Exception {
    byte[] audio = audio(AUDIO_BYTES, 10);
    try (ResumeServer service = new ResumeServer(UTTERANCE_BYTES)) {
      Sessions.startAsr(service.url());
      Log log = new Log();
      int step = AUDIO_BYTES / 100 / 320 * 320;
      long heapAt10 = 0;
      for (int i = 0; i < 100; i++) {
        stream(audio, i * step, (i + 1) * step, "asr");
        HalvexHelper.networkChanged();
        log.waitFor("asr_connection", 2 * (i + 1));
        // Less what the test's service keeps of each connection's audio.
        if (i == 10) heapAt10 = usedHeap() - service.keptBytes();
      }
      long heapAt100 = usedHeap() - service.keptBytes();
      // Nothing of a connection left behind stays: 90 more moves, and the
      // heap after a collection much as it was (a connection's inbox,
      // sockets and buffers are tens of kB each).
      System.out.println("heap after 10 moves " + heapAt10 / 1024 + " kB, after 100 " + heapAt100 / 1024
          + " kB, less the test service's copies");
      assertTrue(heapAt10 / 1024 + " kB after 10 moves, " + heapAt100 / 1024 + " kB after 100",
          heapAt100 - heapAt10 < 1 << 20);
      stream(audio, 100 * step, AUDIO_BYTES, "asr");
      HalvexHelper.stopAsr();
      List<ExtensionControl.Event> events = log.waitFor("asr_closed", 1);
      assertResumed("", events, service, audio, FINALS);
      assertEquals(200, valuesOf(events, "asr_connection").size());
    }
    assertEquals(new ArrayList<String>(), Sessions.otherLiveThreadsAfterAWhile());
  }

  // The pace for a service that refuses audio faster than real time: the
  // new connection's audio never runs more than the lead ahead of it.
  @Test
  public void aPacedReplayKeepsToRealTime() throws Exception {
    HalvexHelper.setLayerSettings("{\"replayLeadMillis\":300}");
    byte[] audio = audio(AUDIO_BYTES, 11);
    try (ResumeServer service = new ResumeServer(0, new Fault(Kind.DROP, 64000))) {
      List<ExtensionControl.Event> events = run(service, audio, "asr");
      assertNull(events.toString(), Sessions.causeOf(events, "asr"));
      ResumeServer.Conn c = service.conns().get(1);
      long millis = (c.lastAudioNanos - c.firstAudioNanos) / 1_000_000;
      long audioMillis = c.audio.size() / 32;
      assertTrue(millis + " ms for " + audioMillis + " ms of audio", millis >= audioMillis - 300 - 50);
      assertArrayEquals(audio, service.heard());
    }
  }

  // --- Helpers ---------------------------------------------------------------

  // A whole session: started, streamed at about ten times real time, stopped,
  // and its events until its closing.
  private static List<ExtensionControl.Event> run(ResumeServer service, byte[] audio, String kind)
      throws Exception {
    if (kind.equals("asr")) {
      Sessions.startAsr(service.url());
    } else {
      Sessions.startEval(service.url());
    }
    stream(audio, 0, audio.length, kind);
    if (kind.equals("asr")) {
      HalvexHelper.stopAsr();
    } else {
      HalvexHelper.stopEval();
    }
    return new Log().waitFor(kind + "_closed", 1);
  }

  // Every event from its making on.
  private static final class Log {
    private final List<ExtensionControl.Event> all = new ArrayList<>();

    // Those so far, once `count` of `key` have come, or after 20 s.
    List<ExtensionControl.Event> waitFor(String key, int count) throws InterruptedException {
      long end = System.currentTimeMillis() + 20000;
      while (valuesOf(all, key).size() < count && System.currentTimeMillis() < end) {
        all.addAll(ExtensionControl.await(1, 100));
      }
      return new ArrayList<>(all);
    }
  }

  private static void stream(byte[] audio, int from, int to, String kind) throws InterruptedException {
    ByteBuffer frame = ByteBuffer.allocateDirect(320);
    for (int at = from; at < to; at += 320) {
      frame.clear();
      frame.put(audio, at, Math.min(320, to - at));
      frame.flip();
      if (kind.equals("asr")) {
        HalvexHelper.sendAsrAudioFrame(frame);
      } else {
        HalvexHelper.sendEvalAudioFrame(frame);
      }
      Thread.sleep(1);
    }
  }

  private static long usedHeap() throws InterruptedException {
    for (int i = 0; i < 3; i++) {
      System.gc();
      Thread.sleep(50);
    }
    return Runtime.getRuntime().totalMemory() - Runtime.getRuntime().freeMemory();
  }

  private static byte[] audio(int bytes, long seed) {
    byte[] a = new byte[bytes];
    new Random(seed).nextBytes(a);
    return a;
  }

  // One session that closed well, whose finals are those of an unbroken one,
  // whose every new connection began where the finals the app had seen
  // ended, and whose audio the service heard whole.
  private static void assertResumed(String what, List<ExtensionControl.Event> events, ResumeServer service,
      byte[] audio, List<String> finals) throws Exception {
    assertTrue(what + events, valuesOf(events, "error").isEmpty());
    assertEquals(what + events, DONE, events.get(events.size() - 1).value);
    assertEquals(what + events, 1, valuesOf(events, "asr_closed").size());
    assertEquals(what + events, finals, finalsOf(events));
    assertTrue(what + events, valuesOf(events, "asr_connection").size() >= 2);
    // Each resumed connection (the first is not one) began at 0 or where a
    // final the app saw ended, never before the one before it; with one
    // resume, exactly where the finals seen before it ended. (With many, a
    // final in flight at a move is not seen: that connection's audio is
    // replayed, and its final comes once, from the next.)
    List<Long> seen = new ArrayList<>();
    seen.add(0L);
    long confirmed = -1;
    for (ExtensionControl.Event e : events) {
      if (e.key.equals("asr_result")) seen.add(new JSONObject(e.value).optLong("endMillis", 0));
      if (e.key.equals("asr_connection") && e.value.contains("\"reconnecting\"") && confirmed < 0) {
        confirmed = seen.get(seen.size() - 1);
      }
    }
    long before = 0;
    List<Long> offsets = new ArrayList<>();
    for (ResumeServer.Conn c : service.conns()) {
      if (!c.options.contains("\"offsetMillis\"")) continue;
      offsets.add(c.offsetMillis);
      assertTrue(what + "offsets " + offsets + ", finals at " + seen, seen.contains(c.offsetMillis)
          && c.offsetMillis >= before);
      before = c.offsetMillis;
    }
    if (valuesOf(events, "asr_connection").size() == 2) {
      assertEquals(what + "offsets " + offsets + ": " + events, Arrays.asList(confirmed), offsets);
    }
    assertArrayEquals(what + "the service heard the audio whole", audio, service.heard());
  }

  private static List<String> finalsOf(List<ExtensionControl.Event> events) throws Exception {
    List<String> texts = new ArrayList<>();
    for (String v : valuesOf(events, "asr_result")) texts.add(new JSONObject(v).getString("text"));
    return texts;
  }

  private static ExtensionControl.Event closedEvent(List<ExtensionControl.Event> events) {
    for (ExtensionControl.Event e : events) {
      if (e.key.equals("asr_closed")) return e;
    }
    return null;
  }

  private static List<String> valuesOf(List<ExtensionControl.Event> events, String key) {
    List<String> values = new ArrayList<>();
    for (ExtensionControl.Event e : events) {
      if (e.key.equals(key)) values.add(e.value);
    }
    return values;
  }
}
