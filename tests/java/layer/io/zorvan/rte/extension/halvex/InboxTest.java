package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.Rule;
import org.junit.Test;

/**
 * The service's messages waiting for the event thread: at most 256 of them
 * and 4 MiB (two bytes a character, as a String holds them), and one
 * message larger than that when nothing else waits; through a session, and
 * the inbox on its own.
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

  // --- The inbox on its own, with reader threads of the test's ---------------

  /** A reader thread admitting messages of `size` bytes, one after another, counting those admitted. */
  private static final class Reader extends Thread {
    final AtomicInteger admitted = new AtomicInteger();
    volatile boolean refused;
    private final Inbox inbox;
    private final long size;
    private final int count;

    Reader(Inbox inbox, long size, int count) {
      this.inbox = inbox;
      this.size = size;
      this.count = count;
      setDaemon(true);
    }

    @Override
    public void run() {
      for (int i = 0; i < count; i++) {
        if (!inbox.admit(size)) {
          refused = true;
          return;
        }
        admitted.incrementAndGet();
      }
    }

    // Until it waits in admit or has ended.
    void settle() throws InterruptedException {
      while (getState() != State.WAITING && getState() != State.TERMINATED) Thread.sleep(1);
    }
  }

  @Test
  public void theCountBoundHoldsUntilAMessageIsDelivered() throws Exception {
    Inbox inbox = new Inbox(3, 1000);
    Reader r = new Reader(inbox, 10, 5);
    r.start();
    r.settle();
    assertEquals(3, r.admitted.get());
    assertEquals(3, inbox.pending());
    inbox.delivered(10);
    r.settle();
    assertEquals(4, r.admitted.get());
    inbox.delivered(10);
    r.join(10000);
    assertEquals(5, r.admitted.get());
    assertEquals(3, inbox.pending());
  }

  @Test
  public void theByteBoundHoldsAndOneMessageAlwaysFits() throws Exception {
    Inbox inbox = new Inbox(100, 100);
    // Larger than the byte bound: admitted while nothing waits, and then
    // holds the next one back.
    assertTrue(inbox.admit(500));
    Reader r = new Reader(inbox, 1, 1);
    r.start();
    r.settle();
    assertEquals(0, r.admitted.get());
    inbox.delivered(500);
    r.join(10000);
    assertEquals(1, r.admitted.get());
    // 1 + 99 bytes wait: up to the bound exactly, and not a byte past it.
    assertTrue(inbox.admit(99));
    Reader past = new Reader(inbox, 1, 2);
    past.start();
    past.settle();
    assertEquals(0, past.admitted.get());
    inbox.delivered(1);
    past.settle();
    assertEquals(1, past.admitted.get());
    assertEquals(2, inbox.pending());
    inbox.close();
    past.join(10000);
  }

  @Test
  public void theCloseLetsAWaitingReaderGoAndAdmitsNothingMore() throws Exception {
    Inbox inbox = new Inbox(1, 1000);
    Reader r = new Reader(inbox, 1, 2);
    r.start();
    r.settle();
    assertEquals(1, r.admitted.get());
    inbox.close();
    r.join(10000);
    assertFalse(r.isAlive());
    assertTrue(r.refused);
    assertFalse(inbox.admit(0));
  }

  // Threads waiting in a wait() of the layer's own, with the frame that waits.
  private static List<String> threadsWaitingInTheLayer() {
    List<String> waiting = new ArrayList<>();
    for (Map.Entry<Thread, StackTraceElement[]> e : Thread.getAllStackTraces().entrySet()) {
      StackTraceElement[] stack = e.getValue();
      int i = 0;
      while (i < stack.length && stack[i].getClassName().equals("java.lang.Object")) i++;
      if (i > 0 && i < stack.length && stack[i].getClassName().startsWith("io.zorvan.rte.extension.halvex.")) {
        waiting.add(e.getKey().getName() + " at " + stack[i]);
      }
    }
    return waiting;
  }

  @Test
  public void aCancelWhileOkHttpsReaderWaitsForRoomLeavesNoThreadWaiting() throws Exception {
    try (WsServer service = new WsServer(WsServer.Mode.PUSH)) {
      Sessions.startAsr(service.url());
      assertEquals("the session opened", 1, service.messages(1, 5000).size());
      CountDownLatch release = Sessions.holdEventThread();
      try {
        for (int i = 0; i < 300; i++) service.push(WsServer.textFrame("{\"type\":\"partial\",\"n\":" + i + "}"));
        assertEquals("the inbox full", 256, settledInbox(256));
        HalvexHelper.cancelSessions("while the reader waits");
      } finally {
        release.countDown();
      }
      Sessions.until("asr_closed", 5000);
      List<String> waiting = threadsWaitingInTheLayer();
      for (int i = 0; i < 40 && !waiting.isEmpty(); i++) {
        Thread.sleep(50);
        waiting = threadsWaitingInTheLayer();
      }
      assertTrue("threads still waiting in the layer 2 s after the closing: " + waiting, waiting.isEmpty());
    }
  }
}
