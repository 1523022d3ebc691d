package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import org.junit.Rule;
import org.junit.Test;

/**
 * The service's messages waiting for the event thread: at most 256 of them
 * and 4 MiB (two bytes a character, as a String holds them), and one
 * message larger than that when nothing else waits.
 */
public final class InboxTest {
  @Rule public final LayerReset reset = new LayerReset();

  // The messages of the open recognition session waiting for the event
  // thread, once at least `expected` wait (or 5 s have passed) and a moment
  // more, for any that should not have been admitted.
  private static long settledInbox(long expected) throws Exception {
    long deadline = System.currentTimeMillis() + 5000;
    while (pendingAsrMessages() < expected && System.currentTimeMillis() < deadline) Thread.sleep(10);
    Thread.sleep(300);
    return pendingAsrMessages();
  }

  // The open recognition session's connection's inbox.
  private static long pendingAsrMessages() {
    SpeechSession session = HalvexHelper.ASR.open();
    Connection c = session == null ? null : session.connection();
    return c == null ? 0 : c.inbox().pending();
  }

  // The inbox's count while the event thread is held and the service sends these.
  private static long heldWhileSent(WsServer service, String[] messages, long expected) throws Exception {
    CountDownLatch release = Sessions.holdEventThread();
    try {
      for (String m : messages) service.push(WsServer.textFrame(m));
      return settledInbox(expected);
    } finally {
      release.countDown();
    }
  }

  @Test
  public void theInboxHoldsItsBoundsWhileTheEventThreadIsHeldUp() throws Exception {
    try (WsServer service = new WsServer(WsServer.Mode.PUSH)) {
      Sessions.startAsr(service.url());
      assertEquals("the session opened", 1, service.messages(1, 5000).size());
      // Over 4 MiB of small messages, delivered as they come: the bytes of
      // each are given back.
      String small = Sessions.partialOf(1000);
      for (int i = 0; i < 5000; i++) service.push(WsServer.textFrame(small));
      assertEquals("messages of 1000 characters delivered", 5000, ExtensionControl.await(5000, 30000).size());
      // 256 messages at most.
      String[] counted = new String[300];
      for (int i = 0; i < counted.length; i++) counted[i] = "{\"type\":\"partial\",\"n\":" + i + "}";
      assertEquals("small messages admitted while the event thread is held", 256, heldWhileSent(service, counted, 256));
      assertEquals("then all delivered", 300, ExtensionControl.await(300, 10000).size());
      // 4 MiB at most, counted as a String holds them: two bytes a character.
      String[] large = new String[100];
      Arrays.fill(large, Sessions.partialOf(32768));
      assertEquals("messages of 32 768 characters admitted while the event thread is held", 64,
          heldWhileSent(service, large, 64));
      assertEquals("then all delivered", 100, ExtensionControl.await(100, 10000).size());
    }
  }

  @Test
  public void oneMessageLargerThanTheByteBoundIsAdmittedWhenNothingWaits() throws Exception {
    System.setProperty("io.zorvan.halvex.maxPendingMessageBytes", "1000");
    try (WsServer service = new WsServer(WsServer.Mode.PUSH)) {
      Sessions.startAsr(service.url());
      System.clearProperty("io.zorvan.halvex.maxPendingMessageBytes");
      assertEquals("the session opened", 1, service.messages(1, 5000).size());
      String answer = Sessions.partialOf(600);  // 1200 bytes as a String
      service.push(WsServer.textFrame(answer));
      List<ExtensionControl.Event> events = ExtensionControl.await(1, 5000);
      assertTrue("a message over the byte bound delivered: " + events.size() + " events",
          events.size() == 1 && events.get(0).value.equals(answer));
    }
  }
}
