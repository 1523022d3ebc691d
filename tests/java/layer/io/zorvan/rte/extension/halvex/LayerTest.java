package io.zorvan.rte.extension.halvex;

import java.io.DataInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.management.ManagementFactory;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.UnknownServiceException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.security.cert.CertificateException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Base64;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.net.ssl.SSLHandshakeException;
import javax.net.ssl.SSLPeerUnverifiedException;

/**
 * The Java layer on its own in a plain VM, against small local servers: what
 * the demo host cannot reach (two starts in a row, the frame call's
 * allocations, the threads left after a cancel) and the judging and naming
 * rules case by case. Exits 1 naming each failed check.
 */
public final class LayerTest {
  private static final List<String> failures = new ArrayList<>();

  private LayerTest() {}

  public static void main(String[] args) throws Exception {
    if (args.length > 0 && args[0].equals("ring-out-of-memory")) {
      // A VM of its own, with a heap too small for the largest ring.
      aStartWithNoRoomForItsRingEndsWithOneErrorAndOneClosing();
      finish();
      return;
    }
    aStartAfterAFinishedSessionTakesItsRingAndAllocatesNone();
    messagesAreJudgedByTheirTopLevelTypeOnly();
    connectFailuresAreNamedOnOneLine();
    aNewStartClosesTheOldSessionBeforeAnyEventOfTheNewOne();
    theFrameCallAllocatesNothingAndFramesWaitInTheRingUntilTheBound();
    framesLeaveAsOneMessageEachInOrderAcrossTheRingsWrap();
    aCancelledSessionLeavesNoThreadThatKeepsTheVmAlive();
    noThreadOutlivesASessionCancelledOrReplacedAsTheServiceCloses();
    finish();
  }

  private static void finish() {
    if (!failures.isEmpty()) {
      for (String f : failures) System.err.println("FAILED: " + f);
      System.exit(1);
    }
    System.out.println("all layer checks passed");
  }

  private static void check(boolean ok, String what) {
    if (!ok) failures.add(what);
  }

  private static void messagesAreJudgedByTheirTopLevelTypeOnly() {
    StringBuilder deep = new StringBuilder("{\"type\":\"final\",\"nested\":");
    for (int i = 0; i < 200000; i++) deep.append('[');
    for (int i = 0; i < 200000; i++) deep.append(']');
    deep.append('}');
    String[][] cases = {
        {"{\"type\":\"final\",\"text\":\"x\"}", "final"},
        {"  {\"text\":\"x\",\"type\":\"result\"}\n", "result"},
        {"{\"type\":\"partial\",\"warnings\":[{\"type\":\"error\",\"message\":\"low\"}]}", "partial"},
        {"{\"type\":\"partial\",\"previous\":{\"type\":\"final\",\"text\":\"old\"}}", "partial"},
        {"{\"text\":\"\\\"type\\\":\\\"final\\\"\"}", null},
        {"{\"a\":\"[{\\\"\",\"type\":\"error\"}", "error"},
        {"{\"type\":7}", null},
        {"[{\"type\":\"final\"}]", null},
        {"\"final\"", null},
        {"{\"type\":\"final\"", null},
        {"{\"type\":\"final\"} trailing", null},
        {"{\"type\":\"final\",\"n\":[}", null},
        {"", null},
        {deep.toString(), "final"},
    };
    for (String[] c : cases) {
      String got = ServiceMessage.type(c[0]);
      String shown = c[0].length() > 80 ? c[0].substring(0, 80) + "..." : c[0];
      check(c[1] == null ? got == null : c[1].equals(got),
          "type of " + shown + ": expected " + c[1] + ", got " + got);
    }
  }

  private static void connectFailuresAreNamedOnOneLine() {
    SSLHandshakeException untrusted = new SSLHandshakeException("PKIX path building failed");
    untrusted.initCause(new CertificateException("unable to find valid certification path to requested target"));
    Object[][] cases = {
        {new UnknownServiceException("CLEARTEXT communication to 127.0.0.1 not permitted by network security policy"),
         0L, "cleartext ws:// is not permitted by the app's network security policy (java.net.UnknownServiceException:"
             + " CLEARTEXT communication to 127.0.0.1 not permitted by network security policy)"},
        {new SSLPeerUnverifiedException("Hostname 127.0.0.1 not verified:\n    certificate: sha256/AAAA=\n"
             + "    DN: CN=other.test\n    subjectAltNames: [other.test]"),
         0L, "TLS failed: the certificate is not for 127.0.0.1 (it is for [other.test])"},
        {untrusted, 0L, "TLS failed: the certificate is not trusted (java.security.cert.CertificateException:"
             + " unable to find valid certification path to requested target)"},
        {new IOException("unexpected end of stream on Connection{...}"), 262144L + 8192,
         "the answer to the upgrade has a header over OkHttp's limit of 262144 bytes"},
        {new IOException("unexpected end of stream on\nConnection{...}"), 100L,
         "the connection was closed during the handshake (java.io.IOException: unexpected end of stream on"
             + " Connection{...})"},
    };
    for (Object[] c : cases) {
      String got = Failures.connectCause((Throwable) c[0], (Long) c[1]);
      check(got.equals(c[2]), "cause of " + c[0] + ":\n  expected " + c[2] + "\n  got      " + got);
    }
  }

  private static void startAsr(String endpoint) {
    HalvexHelper.initAsr("appkey", "secret", endpoint);
    HalvexHelper.startAsr("", "en", "pcm", "16k", "", false, false, "", "");
  }

  private static void aNewStartClosesTheOldSessionBeforeAnyEventOfTheNewOne() throws Exception {
    // Streaming, or stopped and waiting for its answer: open all the same.
    for (boolean stopped : new boolean[] {false, true}) {
      aNewStartClosesTheOldSession(stopped);
    }
  }

  private static void aNewStartClosesTheOldSession(boolean stopped) throws Exception {
    try (WsServer talking = new WsServer(Mode.TALK)) {
      // The old session hears a partial every few milliseconds; the new one
      // fails in its very first step, at the placeholder name.
      startAsr(talking.url());
      if (stopped) HalvexHelper.stopAsr();
      List<ExtensionControl.Event> before = ExtensionControl.await(20, 5000);
      check(before.size() >= 20, "the talking service was heard: " + before);
      for (int i = 0; i < before.size(); i++) {
        check(before.get(i).value.equals("{\"type\":\"partial\",\"n\":" + i + "}"),
            "relayed as sent, in order: " + before.get(i));
      }
      startAsr("ws://speech.invalid/");
      List<ExtensionControl.Event> after = ExtensionControl.await(100000, 1500);
      int oldClosed = -1;
      int newError = -1;
      for (int i = 0; i < after.size(); i++) {
        ExtensionControl.Event e = after.get(i);
        if (e.key.equals("asr_closed") && e.value.contains("replaced by a new session") && oldClosed < 0) oldClosed = i;
        if (e.key.equals("error") && e.value.contains("speech.invalid is a placeholder") && newError < 0) newError = i;
      }
      check(oldClosed >= 0, "the old session closed as replaced (stopped: " + stopped + "): " + after);
      check(newError > oldClosed, "the new session's error after the old one's closing: " + after);
      for (int i = oldClosed + 1; i < after.size() && oldClosed >= 0; i++) {
        check(!after.get(i).key.equals("asr_result"), "no result after the old session's closing: " + after.get(i));
      }
      check(after.size() == oldClosed + 3 && after.get(after.size() - 1).key.equals("asr_closed"),
          "the new session: one error, one closing: " + after.subList(Math.max(0, oldClosed), after.size()));
    }
  }

  // The first start of a service in a VM may allocate its ring (the layer
  // makes one for each service at load, on a thread of its own); a start
  // after a session has finished takes that session's ring.
  private static void aStartAfterAFinishedSessionTakesItsRingAndAllocatesNone() throws Exception {
    com.sun.management.ThreadMXBean threads = (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();
    long self = Thread.currentThread().getId();
    long[] allocated = new long[3];
    for (int round = 0; round < allocated.length; round++) {
      threads.getThreadAllocatedBytes(self);
      long before = threads.getThreadAllocatedBytes(self);
      startAsr("ws://speech.invalid/");  // fails in its first step
      allocated[round] = threads.getThreadAllocatedBytes(self) - before;
      List<ExtensionControl.Event> events = ExtensionControl.await(2, 5000);
      check(events.size() == 2 && events.get(1).key.equals("asr_closed"),
          "a session at the placeholder ends with an error and its closing: " + events);
    }
    // The ring is 960,000 bytes and 30,000 slots at 16 kHz; a start without
    // it makes a few small objects.
    for (int round = 1; round < allocated.length; round++) {
      check(allocated[round] < 16384,
          "start " + (round + 1) + " allocated no ring: " + Arrays.toString(allocated) + " bytes");
    }
  }

  private static void aStartWithNoRoomForItsRingEndsWithOneErrorAndOneClosing() throws Exception {
    // 64 MiB, the largest ring, in a heap of less.
    System.setProperty("io.zorvan.halvex.maxQueuedAudioSeconds", "100000");
    startAsr("ws://speech.invalid/");
    ByteBuffer frame = ByteBuffer.allocateDirect(320);
    HalvexHelper.sendAsrAudioFrame(frame);  // taken by nothing, and no failure
    List<ExtensionControl.Event> events = ExtensionControl.await(3, 3000);
    check(events.size() == 2, "one error and one closing: " + events);
    check(!events.isEmpty() && events.get(0).key.equals("error") && events.get(0).value.contains("out of memory"),
        "the error names the memory: " + events);
    check(events.size() > 1 && events.get(1).key.equals("asr_closed"), "then the closing: " + events);
    check(HalvexHelper.pendingAudioMillis() == 0, "no audio held: " + HalvexHelper.pendingAudioMillis());
    // With a bound that fits, the service works again.
    System.setProperty("io.zorvan.halvex.maxQueuedAudioSeconds", "30");
    startAsr("ws://speech.invalid/");
    events = ExtensionControl.await(2, 5000);
    check(events.size() == 2 && events.get(0).value.contains("placeholder")
        && events.get(1).key.equals("asr_closed"), "the next start connects as usual: " + events);
  }

  private static void theFrameCallAllocatesNothingAndFramesWaitInTheRingUntilTheBound() throws Exception {
    try (ServerSocket mute = new ServerSocket(0, 50, InetAddress.getByName("127.0.0.1"))) {
      // Never answers the upgrade: every frame waits in the ring.
      startAsr("ws://127.0.0.1:" + mute.getLocalPort() + "/");
      com.sun.management.ThreadMXBean threads = (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();
      long self = Thread.currentThread().getId();
      ByteBuffer frame = ByteBuffer.allocateDirect(320);  // 10 ms at 16 kHz
      for (int i = 0; i < 100; i++) {
        frame.clear();
        HalvexHelper.sendAsrAudioFrame(frame);
      }
      threads.getThreadAllocatedBytes(self);
      long start = threads.getThreadAllocatedBytes(self);
      for (int i = 0; i < 2000; i++) {
        frame.clear();
        HalvexHelper.sendAsrAudioFrame(frame);
      }
      long allocated = threads.getThreadAllocatedBytes(self) - start;
      check(allocated == 0, "2000 frame calls allocated " + allocated + " bytes");
      check(frame.remaining() == 0, "the frame was read");
      check(HalvexHelper.pendingAudioMillis() == 21000, "21 s waiting: " + HalvexHelper.pendingAudioMillis());
      // 30 s is the bound: the frames past it fail the session, once.
      for (int i = 0; i < 1500; i++) {
        frame.clear();
        HalvexHelper.sendAsrAudioFrame(frame);
      }
      List<ExtensionControl.Event> events = ExtensionControl.await(2, 5000);
      check(events.size() == 2 && events.get(0).key.equals("error")
          && events.get(0).value.contains("more than 30 s of audio waiting to be sent")
          && events.get(1).key.equals("asr_closed"), "the outgoing bound: " + events);
      check(HalvexHelper.pendingAudioMillis() == 0, "nothing waits once the session is over");
      HalvexHelper.stopAsr();
      check(ExtensionControl.await(1, 500).isEmpty(), "nothing more of the failed session");
    }
  }

  private static void framesLeaveAsOneMessageEachInOrderAcrossTheRingsWrap() throws Exception {
    // A ring of 1 s (32 000 bytes) and frames of a size that does not divide
    // it, so frames wrap around its end again and again.
    System.setProperty("io.zorvan.halvex.maxQueuedAudioSeconds", "1");
    HalvexHelper.setSessionExtras("{\"phrases\":[\"a b\"],\"appkey\":\"forged\"}");
    try (WsServer service = new WsServer(Mode.KEEP)) {
      startAsr(service.url());
      System.clearProperty("io.zorvan.halvex.maxQueuedAudioSeconds");
      HalvexHelper.setSessionExtras("");
      final int frames = 1000;
      final int size = 333;
      ByteBuffer frame = ByteBuffer.allocateDirect(size);
      for (int i = 0; i < frames; i++) {
        frame.clear();
        for (int j = 0; j < size; j++) frame.put((byte) (i * 7 + j));
        frame.flip();
        long deadline = System.currentTimeMillis() + 5000;
        while (HalvexHelper.pendingAudioMillis() > 500 && System.currentTimeMillis() < deadline) Thread.sleep(1);
        HalvexHelper.sendAsrAudioFrame(frame);
      }
      HalvexHelper.stopAsr();
      List<byte[]> got = service.messages(frames + 2, 10000);
      check(got.size() == frames + 2, "the options, " + frames + " frames and the end marker; got " + got.size()
          + " messages, events " + ExtensionControl.take());
      if (got.size() == frames + 2) {
        String options = new String(got.get(0), StandardCharsets.UTF_8);
        // In the layer's order, the app's extras after, never over, the layer's own members.
        check(options.startsWith("{\"type\":\"start\",\"appkey\":\"appkey\",\"timestamp\":")
            && options.endsWith(",\"user_id\":\"\",\"phrases\":[\"a b\"]}"), "the options: " + options);
        for (int i = 0; i < frames; i++) {
          byte[] expected = new byte[size];
          for (int j = 0; j < size; j++) expected[j] = (byte) (i * 7 + j);
          if (!Arrays.equals(got.get(1 + i), expected)) {
            check(false, "frame " + i + " arrived whole and in order");
            break;
          }
        }
        check(new String(got.get(frames + 1), StandardCharsets.UTF_8).equals("{\"type\":\"end\"}"),
            "the end marker last");
      }
      HalvexHelper.cancelSessions("done");
      ExtensionControl.await(1, 2000);
    }
  }

  private static void aCancelledSessionLeavesNoThreadThatKeepsTheVmAlive() throws Exception {
    try (WsServer talking = new WsServer(Mode.TALK)) {
      startAsr(talking.url());
      check(!ExtensionControl.await(5, 5000).isEmpty(), "the service was heard");
      check(!otherLiveThreads().isEmpty(), "OkHttp's writer thread runs while the session is open");
      // Stopped, and the service never answers: still open, so still cancelled.
      HalvexHelper.stopAsr();
      HalvexHelper.cancelSessions("the app went away");
      List<ExtensionControl.Event> events = new ArrayList<>();
      boolean closed = false;
      for (int i = 0; i < 20 && !closed; i++) {
        for (ExtensionControl.Event e : ExtensionControl.await(1000000, 100)) {
          events.add(e);
          closed |= e.key.equals("asr_closed") && e.value.equals("{\"code\":-1,\"reason\":\"the app went away\"}");
        }
      }
      check(closed && events.get(events.size() - 1).key.equals("asr_closed"), "cancelled, closed last: " + events);
      List<String> left = otherLiveThreads();
      for (int i = 0; i < 40 && !left.isEmpty(); i++) {
        Thread.sleep(50);
        left = otherLiveThreads();
      }
      check(left.isEmpty(), "threads that keep the VM alive 2 s after the cancel: " + left);
    }
  }

  private static void noThreadOutlivesASessionCancelledOrReplacedAsTheServiceCloses() throws Exception {
    // The service closes at once after the upgrade. The session is cancelled
    // or replaced while OkHttp reads that close, with the event thread
    // sometimes busy then, so the close waits there unhandled.
    final int rounds = 60;
    try (WsServer closing = new WsServer(Mode.CLOSE)) {
      for (int round = 0; round < rounds; round++) {
        startAsr(closing.url());
        if (round % 3 != 2) {
          final long busyMillis = round % 3 == 0 ? 200 : 20;
          EventThread.post(new Runnable() {
            @Override
            public void run() {
              try {
                Thread.sleep(busyMillis);
              } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
              }
            }
          });
        }
        Thread.sleep(round % 4 * 5);
        if (round % 2 == 0) {
          HalvexHelper.cancelSessions("raced");
        } else {
          startAsr("ws://speech.invalid/");  // replaced by one that fails at once
        }
        // Cancelled, or already failed by the early close; a replacement
        // fails at once at its placeholder name.
        boolean closed = false;
        for (int i = 0; i < 50 && !closed; i++) {
          for (ExtensionControl.Event e : ExtensionControl.await(1000000, 100)) {
            closed |= e.key.equals("asr_closed") && (round % 2 == 0 || e.value.contains("placeholder"));
          }
        }
        check(closed, "round " + round + " closed");
      }
    }
    List<String> left = otherLiveThreads();
    for (int i = 0; i < 40 && !left.isEmpty(); i++) {
      Thread.sleep(50);
      left = otherLiveThreads();
    }
    check(left.isEmpty(), left.size() + " threads that keep the VM alive after " + rounds
        + " sessions cancelled or replaced as the service closed: " + left);
  }

  // Live threads that are not daemons, other than this one.
  private static List<String> otherLiveThreads() {
    List<String> names = new ArrayList<>();
    for (Map.Entry<Thread, StackTraceElement[]> e : Thread.getAllStackTraces().entrySet()) {
      Thread t = e.getKey();
      if (t != Thread.currentThread() && t.isAlive() && !t.isDaemon() && !t.getName().equals("DestroyJavaVM")) {
        names.add(t.getName());
      }
    }
    return names;
  }

  /** What the test service does after the upgrade. */
  private enum Mode {
    KEEP,  // keeps every message it receives
    TALK,  // sends a partial every 2 ms
    CLOSE,  // sends a close frame at once and reads on until the client's
  }

  /** A WebSocket service that answers the upgrade, then acts as its mode says. */
  private static final class WsServer implements AutoCloseable {
    private static final Pattern KEY = Pattern.compile("(?im)^Sec-WebSocket-Key:\\s*(\\S+)");
    private final ServerSocket server = new ServerSocket(0, 50, InetAddress.getByName("127.0.0.1"));
    private final List<Socket> clients = new ArrayList<>();
    private final List<byte[]> received = new ArrayList<>();

    WsServer(final Mode mode) throws IOException {
      Thread accept = new Thread(new Runnable() {
        @Override
        public void run() {
          try {
            while (true) serve(server.accept(), mode);
          } catch (IOException e) {
            // Closed.
          }
        }
      }, "test-ws-server");
      accept.setDaemon(true);
      accept.start();
    }

    // Waits for `count` messages, or the timeout; returns those received.
    List<byte[]> messages(int count, long timeoutMillis) throws InterruptedException {
      long end = System.currentTimeMillis() + timeoutMillis;
      synchronized (received) {
        for (long left = timeoutMillis; received.size() < count && left > 0; left = end - System.currentTimeMillis()) {
          received.wait(left);
        }
        return new ArrayList<>(received);
      }
    }

    // One unfragmented client frame (masked, as every client's is); null at the end.
    private static byte[] readFrame(DataInputStream in) throws IOException {
      int first = in.read();
      if (first < 0) return null;
      int second = in.readUnsignedByte();
      long length = second & 0x7F;
      if (length == 126) {
        length = in.readUnsignedShort();
      } else if (length == 127) {
        length = in.readLong();
      }
      byte[] mask = new byte[4];
      if ((second & 0x80) != 0) in.readFully(mask);
      byte[] payload = new byte[(int) length];
      in.readFully(payload);
      for (int i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
      return (first & 0x0F) == 8 ? null : payload;  // a close frame ends it
    }

    String url() {
      return "ws://127.0.0.1:" + server.getLocalPort() + "/";
    }

    private void serve(final Socket client, final Mode mode) {
      synchronized (clients) {
        clients.add(client);
      }
      Thread t = new Thread(new Runnable() {
        @Override
        public void run() {
          try {
            InputStream in = client.getInputStream();
            StringBuilder request = new StringBuilder();
            while (!request.toString().endsWith("\r\n\r\n")) {
              int b = in.read();
              if (b < 0) return;
              request.append((char) b);
            }
            Matcher key = KEY.matcher(request);
            if (!key.find()) return;
            byte[] sha = MessageDigest.getInstance("SHA-1").digest(
                (key.group(1) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").getBytes(StandardCharsets.US_ASCII));
            OutputStream out = client.getOutputStream();
            out.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                + "Sec-WebSocket-Accept: " + Base64.getEncoder().encodeToString(sha) + "\r\n\r\n")
                .getBytes(StandardCharsets.US_ASCII));
            out.flush();
            DataInputStream frames = new DataInputStream(in);
            if (mode == Mode.CLOSE) {
              out.write(new byte[] {(byte) 0x88, 2, 0x03, (byte) 0xE8});  // 1000
              out.flush();
              while (readFrame(frames) != null) {
                // Until the client's close frame.
              }
              client.close();
              return;
            }
            boolean talking = mode == Mode.TALK;
            for (byte[] m; !talking && (m = readFrame(frames)) != null;) {
              synchronized (received) {
                received.add(m);
                received.notifyAll();
              }
            }
            for (int n = 0; talking; n++) {
              byte[] text = ("{\"type\":\"partial\",\"n\":" + n + "}").getBytes(StandardCharsets.UTF_8);
              byte[] frame = Arrays.copyOf(new byte[] {(byte) 0x81, (byte) text.length}, 2 + text.length);
              System.arraycopy(text, 0, frame, 2, text.length);
              out.write(frame);
              out.flush();
              Thread.sleep(2);
            }
          } catch (Exception e) {
            // The client went.
          }
        }
      }, "test-ws-client");
      t.setDaemon(true);
      t.start();
    }

    @Override
    public void close() throws IOException {
      server.close();
      synchronized (clients) {
        for (Socket c : clients) c.close();
      }
    }
  }
}
