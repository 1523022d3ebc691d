package io.zorvan.rte.extension.halvex;

import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.reflect.Field;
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
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.net.ssl.SSLHandshakeException;
import javax.net.ssl.SSLPeerUnverifiedException;
import okhttp3.OkHttpClient;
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

  /** args[0]: the "8k" cases, a JSON array of [sample, rate]; or "ring-out-of-memory" alone. */
  public static void main(String[] args) throws Exception {
    if (args.length > 0 && args[0].equals("ring-out-of-memory")) {
      // A VM of its own, with a heap too small for the largest ring.
      aStartWithNoRoomForItsRingEndsWithOneErrorAndOneClosing();
      finish();
      return;
    }
    onlyTheExactText8kIs8000Hz(args[0]);
    aStartAfterAFinishedSessionTakesItsRingAndAllocatesNone();
    messagesAreJudgedByTheirTopLevelTypeOnly();
    connectFailuresAreNamedOnOneLine();
    anAnswerThatIsNotAnUpgradeIsNamedForWhatItIs();
    theLayersSocketsSendSmallMessagesAtOnce();
    theLayersOwnTlsSocketsAreForWssOffAndroidOnly();
    aNewStartClosesTheOldSessionBeforeAnyEventOfTheNewOne();
    theRecognitionsSampleSetsTheAudioRate();
    eachServiceEndsWithItsOwnEndMarker();
    aStopIsTakenByTheNextTickWhileAudioStreamsAndWakesASleepingSession();
    anInitEndsTheSessionItCanNoLongerFeedAndLeavesAStoppedOneAlone();
    theFrameCallAllocatesNothingAndFramesWaitInTheRingUntilTheBound();
    framesLeaveAsOneMessageEachInOrderAcrossTheRingsWrap();
    theSlotBoundHoldsToItsEdge();
    audioInOkHttpsQueueCountsTowardTheBound();
    aNegativeSettingIsClampedAndStillEndsTheSession();
    theInboxHoldsItsBoundsWhileTheEventThreadIsHeldUp();
    oneMessageLargerThanTheByteBoundIsAdmittedWhenNothingWaits();
    theServicesErrorAndItsCloseAreTheSessionsCause();
    theUpgradesHeadersDoNotCountTowardTheFirstMessagesCap();
    theUpgradeMayTakeLongerThanOkHttpsReadTimeout();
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

  // OkHttp's Android platform reflects on the TLS socket's class, so there
  // the layer keeps OkHttp's own.
  private static void theLayersOwnTlsSocketsAreForWssOffAndroidOnly() {
    String vendor = System.getProperty("java.vm.vendor");
    String vm = System.getProperty("java.vm.name");
    String[][] cases = {
        // vendor, VM name, https, the layer's own sockets
        {vendor, vm, "true", "true"},
        {vendor, vm, "false", "false"},
        {"The Android Project", vm, "true", "false"},
        {vendor, "Dalvik", "true", "false"},
    };
    try {
      for (String[] c : cases) {
        System.setProperty("java.vm.vendor", c[0]);
        System.setProperty("java.vm.name", c[1]);
        OkHttpClient client = CappedTlsSocketFactory.over(new OkHttpClient.Builder(),
            new CappedSocketFactory(1024, 0), Boolean.parseBoolean(c[2])).build();
        check((client.sslSocketFactory() instanceof CappedTlsSocketFactory) == Boolean.parseBoolean(c[3]),
            "the layer's own TLS sockets for " + Arrays.toString(c) + ": " + client.sslSocketFactory());
      }
    } finally {
      System.setProperty("java.vm.vendor", vendor);
      System.setProperty("java.vm.name", vm);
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

  // A stop only records itself: the event thread, ticking while audio comes,
  // sends the end marker after every frame before the stop; one that sleeps
  // is woken by the stop itself, as by a frame.
  private static void aStopIsTakenByTheNextTickWhileAudioStreamsAndWakesASleepingSession() throws Exception {
    for (boolean sleeping : new boolean[] {false, true}) {
      try (WsServer service = new WsServer(Mode.KEEP)) {
        startAsr(service.url());
        final Object session = field(HalvexHelper.class, null, "ASR", "fed");
        int frames = sleeping ? 1 : 60;
        ByteBuffer frame = ByteBuffer.allocateDirect(320);
        for (int i = 0; i < frames; i++) {
          frame.clear();
          frame.put(0, (byte) i);
          HalvexHelper.sendAsrAudioFrame(frame);
          // Frames published between ticks, and the stop right after the last.
          if (!sleeping) Thread.sleep(1);
        }
        if (sleeping) {
          long deadline = System.currentTimeMillis() + 10000;
          while (!(Boolean) field(SpeechSession.class, session, "asleep")
              && System.currentTimeMillis() < deadline) {
            Thread.sleep(10);
          }
          check((Boolean) field(SpeechSession.class, session, "asleep"), "the session went to sleep");
        }
        HalvexHelper.stopAsr();
        if (sleeping) {
          // Posted after the stop, so it runs after the wake the stop posted
          // and before the thread's next look at the connection, a second on.
          final AtomicReference<Object> queued = new AtomicReference<>();
          final CountDownLatch looked = new CountDownLatch(1);
          EventThread.post(new Runnable() {
            @Override
            public void run() {
              try {
                queued.set(field(SpeechSession.class, session, "endQueued"));
              } catch (Exception e) {
                queued.set(e);
              }
              looked.countDown();
            }
          });
          looked.await(10, TimeUnit.SECONDS);
          check(Boolean.TRUE.equals(queued.get()), "a stop wakes the sleeping session at once: " + queued.get());
        }
        List<byte[]> got = service.messages(frames + 2, 10000);
        boolean inOrder = got.size() == frames + 2;
        for (int i = 0; inOrder && i < frames; i++) inOrder = got.get(1 + i).length == 320 && got.get(1 + i)[0] == (byte) i;
        check(inOrder && new String(got.get(frames + 1), StandardCharsets.UTF_8).equals("{\"type\":\"end\"}"),
            (sleeping ? "asleep" : "streaming") + ": the options, " + frames + " frames in order, the end marker; got "
            + got.size() + " messages, events " + ExtensionControl.take());
        HalvexHelper.cancelSessions("done");
        until("asr_closed", 5000);
      }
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
      // 30 s is the bound: exactly that much is held; the frames past it
      // fail the session, once.
      for (int i = 0; i < 900; i++) {
        frame.clear();
        HalvexHelper.sendAsrAudioFrame(frame);
      }
      check(ExtensionControl.await(1, 300).isEmpty(), "30 s of audio held without an event");
      check(HalvexHelper.pendingAudioMillis() == 30000, "30 s waiting: " + HalvexHelper.pendingAudioMillis());
      for (int i = 0; i < 500; i++) {
        frame.clear();
        HalvexHelper.sendAsrAudioFrame(frame);
      }
      List<ExtensionControl.Event> events = ExtensionControl.await(2, 5000);
      String failure = failedWith(events, "asr");
      check(failure != null && failure.contains("more than 30 s of audio waiting to be sent"),
          "the outgoing bound: " + events);
      check(HalvexHelper.pendingAudioMillis() == 0, "nothing waits once the session is over");
      HalvexHelper.stopAsr();
      check(ExtensionControl.await(1, 500).isEmpty(), "nothing more of the failed session");
      // Its 960 kB ring goes with it.
      check(heldSessions().isEmpty(), "the recognition service holds no session once it is over and stopped: "
          + heldSessions());
    }
  }

  // The sessions the recognition service still holds, open or fed.
  private static List<Object> heldSessions() throws Exception {
    Field asr = HalvexHelper.class.getDeclaredField("ASR");
    asr.setAccessible(true);
    Object service = asr.get(null);
    List<Object> held = new ArrayList<>();
    for (String name : new String[] {"open", "fed"}) {
      Field f = service.getClass().getDeclaredField(name);
      f.setAccessible(true);
      Object session = ((AtomicReference<?>) f.get(service)).get();
      if (session != null) held.add(name + " " + session);
    }
    return held;
  }

  private static void theSlotBoundHoldsToItsEdge() throws Exception {
    try (ServerSocket mute = new ServerSocket(0, 50, InetAddress.getByName("127.0.0.1"))) {
      startAsr("ws://127.0.0.1:" + mute.getLocalPort() + "/");
      // 30 000 frames of one sample each: 1.875 s, far inside the bytes, fill
      // every slot of 30 s of frames of 1 ms.
      ByteBuffer frame = ByteBuffer.allocateDirect(2);
      for (int i = 0; i < 30000; i++) {
        frame.clear();
        HalvexHelper.sendAsrAudioFrame(frame);
      }
      check(ExtensionControl.await(1, 300).isEmpty(), "30 000 small frames held without an event");
      check(HalvexHelper.pendingAudioMillis() == 1875, "30 000 small frames waiting: "
          + HalvexHelper.pendingAudioMillis());
      frame.clear();
      HalvexHelper.sendAsrAudioFrame(frame);
      List<ExtensionControl.Event> events = ExtensionControl.await(2, 5000);
      String failure = failedWith(events, "asr");
      check(failure != null && failure.contains("more than 30 s of audio waiting to be sent"),
          "the 30 001st frame fails the session: " + events);
      HalvexHelper.stopAsr();
    }
  }

  private static void audioInOkHttpsQueueCountsTowardTheBound() throws Exception {
    try (WsServer deaf = new WsServer(Mode.DEAF)) {
      startAsr(deaf.url());
      check(deaf.upgraded(5000), "the upgrade answered");
      // 60 s of audio in 3 s: the event thread keeps the ring nearly empty,
      // so only what waits in OkHttp's queue and the socket can reach 30 s.
      ByteBuffer frame = ByteBuffer.allocateDirect(320);
      for (int i = 0; i < 6000; i++) {
        frame.clear();
        HalvexHelper.sendAsrAudioFrame(frame);
        if (i % 100 == 99) Thread.sleep(50);
      }
      List<ExtensionControl.Event> events = ExtensionControl.await(2, 5000);
      String failure = failedWith(events, "asr");
      check(failure != null && failure.contains("more than 30 s of audio waiting to be sent"),
          "audio held past the ring fails the session: " + events);
      HalvexHelper.stopAsr();
    }
  }

  private static void aNegativeSettingIsClampedAndStillEndsTheSession() throws Exception {
    try (ServerSocket mute = new ServerSocket(0, 50, InetAddress.getByName("127.0.0.1"))) {
      System.setProperty("io.zorvan.halvex.maxQueuedAudioSeconds", "-1");
      startAsr("ws://127.0.0.1:" + mute.getLocalPort() + "/");
      System.clearProperty("io.zorvan.halvex.maxQueuedAudioSeconds");
      ByteBuffer frame = ByteBuffer.allocateDirect(320);
      HalvexHelper.sendAsrAudioFrame(frame);
      List<ExtensionControl.Event> events = ExtensionControl.await(2, 5000);
      String failure = failedWith(events, "asr");
      check(failure != null && failure.contains("more than 0 s of audio waiting to be sent"),
          "a bound of -1 s is one of 0 s: " + events);
      HalvexHelper.stopAsr();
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
        // Read whole: sent again, it has no bytes left, and takes nothing.
        if (i % 10 == 0) HalvexHelper.sendAsrAudioFrame(frame);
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

  // Holds the event thread until the latch is counted down.
  private static CountDownLatch holdEventThread() throws InterruptedException {
    final CountDownLatch held = new CountDownLatch(1);
    final CountDownLatch release = new CountDownLatch(1);
    EventThread.post(new Runnable() {
      @Override
      public void run() {
        held.countDown();
        try {
          release.await();
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
        }
      }
    });
    held.await();
    return release;
  }

  // The messages of the open recognition session waiting for the event
  // thread, once at least `expected` wait (or 5 s have passed) and a moment
  // more, for any that should not have been admitted.
  private static long settledInbox(long expected) throws Exception {
    long deadline = System.currentTimeMillis() + 5000;
    while (pendingMessages() < expected && System.currentTimeMillis() < deadline) Thread.sleep(10);
    Thread.sleep(300);
    return pendingMessages();
  }

  private static long pendingMessages() throws Exception {
    Field asr = HalvexHelper.class.getDeclaredField("ASR");
    asr.setAccessible(true);
    Object service = asr.get(null);
    Field open = service.getClass().getDeclaredField("open");
    open.setAccessible(true);
    Object session = ((AtomicReference<?>) open.get(service)).get();
    Field inbox = SpeechSession.class.getDeclaredField("inbox");
    Field pending = SpeechSession.class.getDeclaredField("pendingMessages");
    inbox.setAccessible(true);
    pending.setAccessible(true);
    synchronized (inbox.get(session)) {
      return pending.getLong(session);
    }
  }

  // A partial result of exactly `chars` characters.
  private static String partialOf(int chars) {
    String head = "{\"type\":\"partial\",\"text\":\"";
    StringBuilder m = new StringBuilder(head);
    for (int i = head.length(); i < chars - 2; i++) m.append('x');
    return m.append("\"}").toString();
  }

  private static void theInboxHoldsItsBoundsWhileTheEventThreadIsHeldUp() throws Exception {
    try (WsServer service = new WsServer(Mode.PUSH)) {
      startAsr(service.url());
      check(service.messages(1, 5000).size() == 1, "the session opened");
      // Over 4 MiB of small messages, delivered as they come: the bytes of
      // each are given back.
      String small = partialOf(1000);
      for (int i = 0; i < 5000; i++) service.push(textFrame(small));
      check(ExtensionControl.await(5000, 30000).size() == 5000, "5000 messages of 1000 characters delivered");
      // 256 messages at most.
      CountDownLatch release = holdEventThread();
      for (int i = 0; i < 300; i++) service.push(textFrame("{\"type\":\"partial\",\"n\":" + i + "}"));
      long held = settledInbox(256);
      release.countDown();
      check(held == 256, "small messages admitted while the event thread is held: " + held);
      check(ExtensionControl.await(300, 10000).size() == 300, "then all 300 delivered");
      // 4 MiB at most, counted as a String holds them: two bytes a character.
      release = holdEventThread();
      String large = partialOf(32768);
      for (int i = 0; i < 100; i++) service.push(textFrame(large));
      held = settledInbox(64);
      release.countDown();
      check(held == 64, "messages of 32 768 characters admitted while the event thread is held: " + held);
      check(ExtensionControl.await(100, 10000).size() == 100, "then all 100 delivered");
      HalvexHelper.cancelSessions("done");
      ExtensionControl.await(1, 2000);
    }
  }

  private static void oneMessageLargerThanTheByteBoundIsAdmittedWhenNothingWaits() throws Exception {
    System.setProperty("io.zorvan.halvex.maxPendingMessageBytes", "1000");
    try (WsServer service = new WsServer(Mode.PUSH)) {
      startAsr(service.url());
      System.clearProperty("io.zorvan.halvex.maxPendingMessageBytes");
      check(service.messages(1, 5000).size() == 1, "the session opened");
      String answer = partialOf(600);  // 1200 bytes as a String
      service.push(textFrame(answer));
      List<ExtensionControl.Event> events = ExtensionControl.await(1, 5000);
      check(events.size() == 1 && events.get(0).value.equals(answer),
          "a message over the byte bound delivered: " + events.size() + " events");
      HalvexHelper.cancelSessions("done");
      ExtensionControl.await(1, 2000);
    }
  }

  private static void theServicesErrorAndItsCloseAreTheSessionsCause() throws Exception {
    try (WsServer service = new WsServer(Mode.PUSH)) {
      startAsr(service.url());
      check(service.messages(1, 5000).size() == 1, "the session opened");
      String error = "{\"type\":\"error\",\"message\":\"decoder crashed\"}";
      service.push(textFrame(error));
      service.push(closeFrame(1011, "faulty"));
      List<ExtensionControl.Event> events = ExtensionControl.await(2, 5000);
      check(events.size() == 2 && events.get(0).key.equals("error") && events.get(0).value.equals(error)
          && events.get(1).key.equals("asr_closed")
          && events.get(1).value.equals("{\"code\":1011,\"reason\":\"faulty\"}"),
          "the service's error, then its close as the cause: " + events);
      // The service waits for the reply to its close frame, and gets it.
      check(service.clientCloseCode(5000) == 1000, "the reply to the service's close: " + service.clientCloseCode(0));
    }
  }

  private static void theUpgradesHeadersDoNotCountTowardTheFirstMessagesCap() throws Exception {
    try (WsServer service = new WsServer(Mode.PUSH, 0, 200 << 10)) {
      startAsr(service.url());
      check(service.messages(1, 5000).size() == 1, "the session opened");
      String answer = partialOf(900 << 10);
      service.push(textFrame(answer));
      List<ExtensionControl.Event> events = ExtensionControl.await(1, 10000);
      check(events.size() == 1 && events.get(0).value.equals(answer),
          "a first message of 900 KiB after 200 KiB of headers: " + (events.isEmpty() ? "none"
              : events.get(0).key + " " + events.get(0).value.substring(0, Math.min(200, events.get(0).value.length()))));
      HalvexHelper.cancelSessions("done");
      ExtensionControl.await(1, 2000);
    }
  }

  private static void theUpgradeMayTakeLongerThanOkHttpsReadTimeout() throws Exception {
    // OkHttp's own read timeout is 10 s.
    System.setProperty("io.zorvan.halvex.connectTimeoutSeconds", "30");
    try (WsServer service = new WsServer(Mode.KEEP, 12000, 0)) {
      startAsr(service.url());
      System.clearProperty("io.zorvan.halvex.connectTimeoutSeconds");
      check(service.messages(1, 25000).size() == 1, "the options sent once the upgrade was answered after 12 s: "
          + ExtensionControl.take());
      List<ExtensionControl.Event> events = ExtensionControl.take();
      check(events.isEmpty(), "no event of a slow upgrade: " + events);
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
    PUSH,  // keeps every message it receives, and sends the frames pushed
    DEAF,  // reads nothing
  }

  static byte[] textFrame(String text) {
    return frame(0x81, text.getBytes(StandardCharsets.UTF_8));
  }

  static byte[] closeFrame(int code, String reason) {
    byte[] why = reason.getBytes(StandardCharsets.UTF_8);
    byte[] payload = Arrays.copyOf(new byte[] {(byte) (code >> 8), (byte) code}, 2 + why.length);
    System.arraycopy(why, 0, payload, 2, why.length);
    return frame(0x88, payload);
  }

  // One unmasked frame, as a service sends it.
  private static byte[] frame(int first, byte[] payload) {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    out.write(first);
    long n = payload.length;
    if (n < 126) {
      out.write((int) n);
    } else if (n < 65536) {
      out.write(126);
      out.write((int) (n >> 8));
      out.write((int) n);
    } else {
      out.write(127);
      for (int shift = 56; shift >= 0; shift -= 8) out.write((int) (n >> shift));
    }
    out.write(payload, 0, payload.length);
    return out.toByteArray();
  }

  /** A WebSocket service that answers the upgrade, then acts as its mode says. */
  private static final class WsServer implements AutoCloseable {
    private static final Pattern KEY = Pattern.compile("(?im)^Sec-WebSocket-Key:\\s*(\\S+)");
    private final ServerSocket server = new ServerSocket(0, 50, InetAddress.getByName("127.0.0.1"));
    private final List<Socket> clients = new ArrayList<>();
    private final List<byte[]> received = new ArrayList<>();
    private final BlockingQueue<byte[]> outgoing = new LinkedBlockingQueue<>();
    private final long upgradeDelayMillis;
    private final int headerPadding;
    private int clientCloseCode = -1;  // guarded by received; -1: none yet
    private final CountDownLatch upgradeAnswered = new CountDownLatch(1);

    WsServer(Mode mode) throws IOException {
      this(mode, 0, 0);
    }

    // The upgrade answered after a delay, with a header of `headerPadding` bytes.
    WsServer(final Mode mode, long upgradeDelayMillis, int headerPadding) throws IOException {
      this.upgradeDelayMillis = upgradeDelayMillis;
      this.headerPadding = headerPadding;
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

    boolean upgraded(long timeoutMillis) throws InterruptedException {
      return upgradeAnswered.await(timeoutMillis, TimeUnit.MILLISECONDS);
    }

    // [PUSH] Sends the frame to the client.
    void push(byte[] frame) {
      outgoing.add(frame);
    }

    // The code of the client's close frame, once it came or the timeout passed; -1 for none.
    int clientCloseCode(long timeoutMillis) throws InterruptedException {
      long end = System.currentTimeMillis() + timeoutMillis;
      synchronized (received) {
        for (long left = timeoutMillis; clientCloseCode < 0 && left > 0; left = end - System.currentTimeMillis()) {
          received.wait(left);
        }
        return clientCloseCode;
      }
    }

    // One unfragmented client frame (masked, as every client's is); null at
    // the end, and at a close frame, whose code it keeps.
    private byte[] readFrame(DataInputStream in) throws IOException {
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
      if ((first & 0x0F) != 8) return payload;
      synchronized (received) {
        clientCloseCode = payload.length >= 2 ? (payload[0] & 0xFF) << 8 | payload[1] & 0xFF : 1005;
        received.notifyAll();
      }
      return null;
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
            Thread.sleep(upgradeDelayMillis);
            StringBuilder padding = new StringBuilder();
            if (headerPadding > 0) {
              padding.append("X-Padding: ");
              for (int i = 0; i < headerPadding; i++) padding.append('x');
              padding.append("\r\n");
            }
            final OutputStream out = client.getOutputStream();
            out.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                + "Sec-WebSocket-Accept: " + Base64.getEncoder().encodeToString(sha) + "\r\n" + padding + "\r\n")
                .getBytes(StandardCharsets.US_ASCII));
            out.flush();
            upgradeAnswered.countDown();
            if (mode == Mode.DEAF) {
              while (!client.isClosed()) Thread.sleep(100);
              return;
            }
            final DataInputStream frames = new DataInputStream(in);
            if (mode == Mode.PUSH) {
              Thread writer = new Thread(new Runnable() {
                @Override
                public void run() {
                  try {
                    while (true) {
                      out.write(outgoing.take());
                      out.flush();
                    }
                  } catch (Exception e) {
                    // The client went, or the server closed.
                  }
                }
              }, "test-ws-writer");
              writer.setDaemon(true);
              writer.start();
            }
            if (mode == Mode.CLOSE) {
              out.write(new byte[] {(byte) 0x88, 2, 0x03, (byte) 0xE8});  // 1000
              out.flush();
              while (readFrame(frames) != null) {
                // Until the client's close frame.
              }
              client.close();
              return;
            }
            boolean talking = mode == Mode.TALK;  // KEEP and PUSH keep what comes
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
