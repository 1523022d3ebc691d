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
import java.nio.file.Files;
import java.nio.file.Paths;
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
import org.json.JSONArray;
import org.json.JSONException;
import org.json.JSONObject;

/**
 * The Java layer on its own in a plain VM, against small local servers: what
 * the demo host cannot reach (two starts in a row, the frame call's
 * allocations, the threads left after a cancel) and the judging and naming
 * rules case by case. Exits 1 naming each failed check.
 */
public final class LayerTest {
  private static final List<String> failures = new ArrayList<>();

  private LayerTest() {}

  /** args[0]: the "8k" cases, a JSON array of [sample, rate]. */
  public static void main(String[] args) throws Exception {
    onlyTheExactText8kIs8000Hz(args[0]);
    messagesAreJudgedByTheirTopLevelTypeOnly();
    connectFailuresAreNamedOnOneLine();
    anAnswerThatIsNotAnUpgradeIsNamedForWhatItIs();
    theLayersSocketsSendSmallMessagesAtOnce();
    aNewStartClosesTheOldSessionBeforeAnyEventOfTheNewOne();
    theRecognitionsSampleSetsTheAudioRate();
    eachServiceEndsWithItsOwnEndMarker();
    anInitEndsTheSessionItCanNoLongerFeedAndLeavesAStoppedOneAlone();
    theFrameCallAllocatesNothingAndFramesWaitInTheRingUntilTheBound();
    framesLeaveAsOneMessageEachInOrderAcrossTheRingsWrap();
    aCancelledSessionLeavesNoThreadThatKeepsTheVmAlive();
    noThreadOutlivesASessionCancelledOrReplacedAsTheServiceCloses();
    if (!failures.isEmpty()) {
      for (String f : failures) System.err.println("FAILED: " + f);
      System.exit(1);
    }
    System.out.println("all layer checks passed");
  }

  private static void check(boolean ok, String what) {
    if (!ok) failures.add(what);
  }

  // The table the plug-in's and the speech services' copies of the rule are
  // checked against too.
  private static void onlyTheExactText8kIs8000Hz(String casesFile) throws Exception {
    JSONArray cases = new JSONArray(new String(Files.readAllBytes(Paths.get(casesFile)), StandardCharsets.UTF_8));
    check(cases.length() > 5, "the cases were read: " + cases);
    for (int i = 0; i < cases.length(); i++) {
      String sample = cases.getJSONArray(i).getString(0);
      int rate = cases.getJSONArray(i).getInt(1);
      check(HalvexHelper.sampleRateFor(sample) == rate, "\"" + sample + "\" asks for " + rate + " Hz");
    }
  }

  /**
   * A final answer nesting objects and arrays in turn `levels` deep; with
   * `wrongCloser`, one closing bracket far inside is of the other kind.
   */
  private static String deepAnswer(int levels, boolean wrongCloser) {
    StringBuilder deep = new StringBuilder("{\"type\":\"final\",\"nested\":");
    for (int i = 0; i < levels; i++) deep.append(i % 2 == 0 ? "{\"a\":" : "[");
    deep.append('0');
    for (int i = levels - 1; i >= 0; i--) deep.append(i % 2 == 0 ^ (wrongCloser && i == levels / 3) ? '}' : ']');
    return deep.append('}').toString();
  }

  private static void messagesAreJudgedByTheirTopLevelTypeOnly() {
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
        // The whole text must be one strict JSON text, nested content included.
        {"{\"type\":\"final\",\"words\":[][]}", null},
        {"{\"type\":\"final\",\"words\":[{\"w\"}]}", null},
        {"{type:\"final\"}", null},
        {"{\"type\":\"final\",\"text\":'x'}", null},
        {"{\"type\":\"final\"}\u000b", null},
        {"{\"type\":\"final\"}\u2028", null},
        {"{\"type\":\"final\",\"text\":\"a\tb\"}", null},
        {"{\"type\":\"final\",\"n\":[01]}", null},
        {"{\"type\":\"final\",\"n\":[1,]}", null},
        {"{\"type\":\"final\",\"s\":\"\\x\"}", null},
        {"{\"type\":\"final\",\"s\":\"\\u00e\"}", null},
        {"{\"type\":\"final\",\"s\":\"\\u\uff10\uff10\uff10\uff10\"}", null},
        {"\ufeff{\"type\":\"final\"}", null},
        {"{\"type\":\"final\",\"s\":\"\ud83d\"}", null},
        // Numbers have no range, an escaped surrogate needs no pair.
        {"{\"type\":\"final\",\"text\":\"ok\",\"conf\":1e999}", "final"},
        {"{\"type\":\"error\",\"message\":\"overload\",\"load\":-1.5E+999}", "error"},
        {"{\"type\":\"final\",\"s\":\"\\ud83d\",\"e\":\"\ud83d\ude00\"}", "final"},
        {" \t\r\n{\"type\":\"final\"} \t\r\n", "final"},
        // The name and the value are read with their escapes decoded; of two
        // members so named, the last counts.
        {"{\"t\\u0079pe\":\"fin\\u0061l\"}", "final"},
        {"{\"type\":\"\\\"final\\\"\"}", "\"final\""},
        {"{\"type\":\"final\",\"type\":\"partial\"}", "partial"},
        {"{\"type\":\"final\",\"type\":7}", null},
        {"{\"type\":\"final\",\"n\":{\"type\":\"partial\"}}", "final"},
        // Depth costs no stack.
        {deepAnswer(500000, false), "final"},
        {deepAnswer(500000, true), null},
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
        {new IOException("unexpected end of stream on Connection{...}"), Failures.OKHTTP_HEADER_LIMIT,
         "the answer to the upgrade has a header over OkHttp's limit of 262144 bytes"},
        {new IOException("unexpected end of stream on\nConnection{...}"), 100L,
         "the connection was closed during the handshake (java.io.IOException: unexpected end of stream on"
             + " Connection{...})"},
        {new IOException(""), 100L, "the connection was closed during the handshake (java.io.IOException)"},
    };
    for (Object[] c : cases) {
      String got = Failures.connectCause((Throwable) c[0], (Long) c[1]);
      check(got.equals(c[2]), "cause of " + c[0] + ":\n  expected " + c[2] + "\n  got      " + got);
    }
    Object[][] lines = {
        {" \t a \r\n\u0000 b \n", 10, "a b"},
        {repeat('x', 300), 300, repeat('x', 300)},
        {repeat('x', 301), 300, repeat('x', 300) + "..."},
    };
    for (Object[] c : lines) {
      String got = Failures.oneLine((String) c[0], (Integer) c[1]);
      check(got.equals(c[2]), "one line of at most " + c[1] + ": expected \"" + c[2] + "\", got \"" + got + "\"");
    }
  }

  private static String repeat(char c, int n) {
    char[] chars = new char[n];
    Arrays.fill(chars, c);
    return new String(chars);
  }

  /** The message of the session's one error event, after which it closed; null if it did not so end. */
  private static String failedWith(List<ExtensionControl.Event> events, String service) {
    if (events.size() != 2 || !events.get(0).key.equals("error") || !events.get(1).key.equals(service + "_closed")) {
      return null;
    }
    try {
      return new JSONObject(events.get(0).value).getString("message");
    } catch (JSONException e) {
      return null;
    }
  }

  /** The events until the first of `key` (included), or the timeout. */
  private static List<ExtensionControl.Event> until(String key, long timeoutMillis) throws InterruptedException {
    List<ExtensionControl.Event> events = new ArrayList<>();
    long end = System.currentTimeMillis() + timeoutMillis;
    while (System.currentTimeMillis() < end) {
      for (ExtensionControl.Event e : ExtensionControl.await(1, 100)) {
        events.add(e);
        if (e.key.equals(key)) return events;
      }
    }
    return events;
  }

  private static void anAnswerThatIsNotAnUpgradeIsNamedForWhatItIs() throws Exception {
    String refused = "the service refused the connection: ";
    String[][] cases = {
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             + "Sec-WebSocket-Accept: d3Jvbmc=\r\n\r\n",
         "not a WebSocket service (java.net.ProtocolException: Expected 'Sec-WebSocket-Accept' header value '"},
        {"HTTP/1.1 302 Found\r\nLocation:\r\nContent-Length: 0\r\n\r\n",
         refused + "302 Found (a redirect without a location, not followed)"},
        {"HTTP/1.1 302 Found\r\nLocation: \t \r\nContent-Length: 0\r\n\r\n",
         refused + "302 Found (a redirect without a location, not followed)"},
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 1000\r\n\r\n" + repeat('x', 1000),
         refused + "401 Unauthorized: " + repeat('x', 200) + "..."},
        // A body that never completes: what came before its deadline serves
        // (the connect's own deadline is five times as long).
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 100000\r\n\r\nbad appkey",
         refused + "401 Unauthorized: bad appkey"},
    };
    for (String[] c : cases) {
      try (RawServer server = new RawServer(c[0])) {
        startAsr(server.url());
        String got = failedWith(until("asr_closed", 20000), "asr");
        String expected = "cannot connect to " + server.url() + ": " + c[1];
        check(got != null && got.startsWith(expected), "the answer " + c[0].substring(0, c[0].indexOf('\r'))
            + ":\n  expected " + expected + "\n  got      " + got);
      }
    }
  }

  private static void theLayersSocketsSendSmallMessagesAtOnce() throws Exception {
    CappedSocketFactory factory = new CappedSocketFactory(1024, (int) SpeechSession.SEND_BUFFER_BYTES);
    try (ServerSocket server = new ServerSocket(0, 50, InetAddress.getByName("127.0.0.1"));
        Socket asOkHttpMakesIt = factory.createSocket();
        Socket connected = factory.createSocket(server.getInetAddress(), server.getLocalPort())) {
      asOkHttpMakesIt.connect(server.getLocalSocketAddress());
      check(asOkHttpMakesIt.getTcpNoDelay() && connected.getTcpNoDelay(), "the factory's sockets have TCP_NODELAY");
    }
  }

  private static void startAsr(String endpoint) {
    startAsr(endpoint, "16k");
  }

  private static void startAsr(String endpoint, String sample) {
    HalvexHelper.initAsr("appkey", "secret", endpoint);
    HalvexHelper.startAsr("", "en", "pcm", sample, "", false, false, "", "");
  }

  private static void startEval(String endpoint, String eof) {
    HalvexHelper.initEval(endpoint);
    HalvexHelper.startEval("", "en", "appkey", "", "", "pcm", "x", eof);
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
      // fails in its very first step, at its options. No init between them:
      // an init would end the old session itself.
      startAsr(talking.url());
      if (stopped) HalvexHelper.stopAsr();
      List<ExtensionControl.Event> before = ExtensionControl.await(20, 5000);
      check(before.size() >= 20, "the talking service was heard: " + before);
      for (int i = 0; i < before.size(); i++) {
        check(before.get(i).value.equals("{\"type\":\"partial\",\"n\":" + i + "}"),
            "relayed as sent, in order: " + before.get(i));
      }
      HalvexHelper.setSessionExtras("not a JSON object");
      HalvexHelper.startAsr("", "en", "pcm", "16k", "", false, false, "", "");
      HalvexHelper.setSessionExtras("");
      List<ExtensionControl.Event> after = ExtensionControl.await(100000, 1500);
      int oldClosed = -1;
      int newError = -1;
      for (int i = 0; i < after.size(); i++) {
        ExtensionControl.Event e = after.get(i);
        if (e.key.equals("asr_closed") && e.value.contains("replaced by a new session") && oldClosed < 0) oldClosed = i;
        if (e.key.equals("error") && e.value.contains("cannot make the session options") && newError < 0) newError = i;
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

  private static void theRecognitionsSampleSetsTheAudioRate() throws Exception {
    // As in the plug-in, only "8k" is 8 kHz; the evaluation follows too.
    Object[][] cases = {{"8k", 1000L}, {"16k", 500L}, {"8kHz", 500L}};
    try (ServerSocket mute = new ServerSocket(0, 50, InetAddress.getByName("127.0.0.1"))) {
      String url = "ws://127.0.0.1:" + mute.getLocalPort() + "/";
      for (Object[] c : cases) {
        startAsr(url, (String) c[0]);
        long asr = pendingAfterSmallFrames(false);
        startEval(url, "");
        long eval = pendingAfterSmallFrames(true);
        check(asr == (Long) c[1] && eval == (Long) c[1], "100 frames of 160 bytes after a start with sample "
            + c[0] + ": " + asr + " ms (recognition), " + eval + " ms (evaluation), expected " + c[1]);
      }
    }
  }

  private static void startEval(String endpoint) {
    HalvexHelper.initEval(endpoint);
    HalvexHelper.startEval("sent", "en", "appkey", "", "1.6", "pcm", "text", "");
  }

  private static void anInitEndsTheSessionItCanNoLongerFeedAndLeavesAStoppedOneAlone() throws Exception {
    for (String service : new String[] {"asr", "eval"}) {
      for (boolean stopped : new boolean[] {false, true}) {
        anInitDuringASession(service, stopped);
      }
    }
  }

  /** What 100 frames of 160 bytes to the open session leave pending; the session is then cancelled. */
  private static long pendingAfterSmallFrames(boolean eval) throws InterruptedException {
    ByteBuffer frame = ByteBuffer.allocateDirect(160);
    for (int i = 0; i < 100; i++) {
      frame.clear();
      if (eval) {
        HalvexHelper.sendEvalAudioFrame(frame);
      } else {
        HalvexHelper.sendAsrAudioFrame(frame);
      }
    }
    long pending = HalvexHelper.pendingAudioMillis();
    HalvexHelper.cancelSessions("done");
    until(eval ? "eval_closed" : "asr_closed", 5000);
    return pending;
  }

  private static void eachServiceEndsWithItsOwnEndMarker() throws Exception {
    String[][] cases = {{"gnoend", "gnoend"}, {"", "{\"type\":\"end\"}"}};
    for (String[] c : cases) {
      try (WsServer service = new WsServer(Mode.KEEP)) {
        startEval(service.url(), c[0]);
        ByteBuffer frame = ByteBuffer.allocateDirect(320);
        for (int i = 0; i < 3; i++) {
          frame.clear();
          HalvexHelper.sendEvalAudioFrame(frame);
        }
        HalvexHelper.stopEval();
        List<byte[]> got = service.messages(5, 10000);
        String last = got.isEmpty() ? "nothing" : new String(got.get(got.size() - 1), StandardCharsets.UTF_8);
        check(got.size() == 5 && last.equals(c[1]), "the evaluation with eof \"" + c[0] + "\" ends with " + c[1]
            + ": " + got.size() + " messages, the last " + last);
        HalvexHelper.cancelSessions("done");
        until("eval_closed", 5000);
      }
    }
  }

  private static void anInitDuringASession(String service, boolean stopped) throws Exception {
    boolean asr = service.equals("asr");
    String what = service + (stopped ? ", stopped" : ", streaming") + ": ";
    try (WsServer talking = new WsServer(Mode.TALK)) {
      if (asr) {
        startAsr(talking.url());
      } else {
        startEval(talking.url());
      }
      if (stopped) {
        if (asr) {
          HalvexHelper.stopAsr();
        } else {
          HalvexHelper.stopEval();
        }
      }
      check(ExtensionControl.await(5, 5000).size() >= 5, what + "the talking service was heard");
      if (asr) {
        HalvexHelper.initAsr("appkey", "secret", talking.url());
      } else {
        HalvexHelper.initEval(talking.url());
      }
      String closed = "{\"code\":-1,\"reason\":\"init_" + service
          + " during the session: no more audio reaches it\"}";
      List<ExtensionControl.Event> after = ExtensionControl.await(100000, 1500);
      int closings = 0;
      int at = -1;
      for (int i = 0; i < after.size(); i++) {
        ExtensionControl.Event e = after.get(i);
        check(!e.key.equals("error"), what + "no error: " + e.value);
        if (e.key.equals(service + "_closed")) {
          closings++;
          at = i;
          check(e.value.equals(closed), what + "the reason says why: " + e.value);
        }
      }
      if (stopped) {
        // Still waiting for its answer: the init leaves it be.
        check(closings == 0, what + "no closing: " + after);
        HalvexHelper.cancelSessions("done");
        ExtensionControl.await(1000000, 1000);
      } else {
        check(closings == 1 && at == after.size() - 1, what + "one closing, the last event: " + after);
        check(HalvexHelper.pendingAudioMillis() == 0, what + "nothing waits once it is over");
      }
    }
  }

  private static void theFrameCallAllocatesNothingAndFramesWaitInTheRingUntilTheBound() throws Exception {
    try (ServerSocket mute = new ServerSocket(0, 50, InetAddress.getByName("127.0.0.1"))) {
      com.sun.management.ThreadMXBean threads = (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();
      long self = Thread.currentThread().getId();
      ByteBuffer frame = ByteBuffer.allocateDirect(320);  // 10 ms at 16 kHz
      // The VM charges its own one-off work to the thread that runs into it
      // (asking the JIT for a method makes that class's string constants; a
      // deoptimisation), which on a busy machine can be this one. A frame
      // path that allocates does so in every attempt.
      long allocated = -1;
      for (int attempt = 0; attempt < 3 && allocated != 0; attempt++) {
        if (attempt > 0) {
          HalvexHelper.cancelSessions("measured again");
          until("asr_closed", 5000);
        }
        // Never answers the upgrade: every frame waits in the ring.
        startAsr("ws://127.0.0.1:" + mute.getLocalPort() + "/");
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
        allocated = threads.getThreadAllocatedBytes(self) - start;
      }
      check(allocated == 0, "2000 frame calls allocated " + allocated + " bytes in each of 3 attempts");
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
      // Frames after the stop: none reaches the service.
      for (int i = 0; i < 3; i++) {
        frame.clear();
        HalvexHelper.sendAsrAudioFrame(frame);
      }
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
      check(service.messages(frames + 3, 500).size() == frames + 2, "nothing after the end marker");
      HalvexHelper.cancelSessions("done");
      ExtensionControl.await(1, 2000);
    }
  }

  private static void aCancelledSessionLeavesNoThreadThatKeepsTheVmAlive() throws Exception {
    // Both services' sessions, with the app's reason and with none.
    for (String reason : new String[] {"the app went away", null}) {
      try (WsServer asr = new WsServer(Mode.TALK); WsServer eval = new WsServer(Mode.TALK)) {
        startAsr(asr.url());
        startEval(eval.url(), "");
        check(!ExtensionControl.await(5, 5000).isEmpty(), "the services were heard");
        check(!otherLiveThreads().isEmpty(), "OkHttp's writer threads run while the sessions are open");
        // Stopped, and the service never answers: still open, so still cancelled.
        HalvexHelper.stopAsr();
        HalvexHelper.cancelSessions(reason);
        String closing = "{\"code\":-1,\"reason\":\"" + (reason == null ? "cancelled" : reason) + "\"}";
        List<ExtensionControl.Event> events = new ArrayList<>();
        for (int i = 0; i < 20 && (closedAt(events, "asr", closing) < 0 || closedAt(events, "eval", closing) < 0); i++) {
          events.addAll(ExtensionControl.await(1000000, 100));
        }
        for (String service : new String[] {"asr", "eval"}) {
          int closed = closedAt(events, service, closing);
          boolean last = closed >= 0;
          for (int i = closed + 1; i < events.size() && last; i++) last = !events.get(i).key.startsWith(service + "_");
          check(last, service + " cancelled (reason " + reason + "), closed last: " + events);
        }
        List<String> left = otherLiveThreads();
        for (int i = 0; i < 40 && !left.isEmpty(); i++) {
          Thread.sleep(50);
          left = otherLiveThreads();
        }
        check(left.isEmpty(), "threads that keep the VM alive 2 s after the cancel: " + left);
      }
    }
  }

  /** Where the service's closing event is, -1 if none. */
  private static int closedAt(List<ExtensionControl.Event> events, String service, String value) {
    for (int i = 0; i < events.size(); i++) {
      if (events.get(i).key.equals(service + "_closed") && events.get(i).value.equals(value)) return i;
    }
    return -1;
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

  /** A server that answers every request with the same bytes and keeps the connection open. */
  private static final class RawServer implements AutoCloseable {
    private final ServerSocket server = new ServerSocket(0, 50, InetAddress.getByName("127.0.0.1"));
    private final List<Socket> clients = new ArrayList<>();

    RawServer(final String answer) throws IOException {
      Thread accept = new Thread(new Runnable() {
        @Override
        public void run() {
          try {
            while (true) {
              Socket client = server.accept();
              synchronized (clients) {
                clients.add(client);
              }
              // The request's head ends with an empty line.
              InputStream in = client.getInputStream();
              int lastFour = 0;
              while (lastFour != 0x0d0a0d0a) {
                int b = in.read();
                if (b < 0) break;
                lastFour = lastFour << 8 | b;
              }
              client.getOutputStream().write(answer.getBytes(StandardCharsets.ISO_8859_1));
              client.getOutputStream().flush();
            }
          } catch (IOException e) {
            // Closed.
          }
        }
      }, "test-raw-server");
      accept.setDaemon(true);
      accept.start();
    }

    String url() {
      return "ws://127.0.0.1:" + server.getLocalPort() + "/";
    }

    @Override
    public void close() throws IOException {
      server.close();
      synchronized (clients) {
        for (Socket c : clients) c.close();
      }
    }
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
