package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;

import java.io.IOException;
import java.net.ConnectException;
import java.net.ProtocolException;
import java.net.SocketTimeoutException;
import java.net.UnknownHostException;
import java.net.UnknownServiceException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.security.cert.CertificateException;
import java.util.Arrays;
import java.util.EnumSet;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.Set;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.net.ssl.SSLHandshakeException;
import javax.net.ssl.SSLPeerUnverifiedException;
import org.json.JSONObject;
import org.junit.Test;

/**
 * Every failure the layer makes: its cause, its close code and its words,
 * and the failure table on docs/java-layer.md held to the causes.
 */
public final class FailureTest {
  private static SSLHandshakeException untrusted() {
    SSLHandshakeException e = new SSLHandshakeException("PKIX path building failed");
    e.initCause(new CertificateException("unable to find valid certification path to requested target"));
    return e;
  }

  // Every way the code makes a failure: the failure, its cause, its code,
  // and how its message starts.
  private static Object[][] failures() {
    String to = "cannot connect to ws://h/: ";
    return new Object[][] {
        {Failure.noPong(4), Cause.DEAD_LINK, -1,
         "the service stopped answering pings: no pong within 4 s (the link is dead or the service hung)"},
        {Failure.nothingLeft(4, ""), Cause.DEAD_LINK, -1,
         "audio stopped leaving the device: the connection took nothing and nothing came back for 4 s (the link is dead"},
        {Failure.nothingCameBack(7, "; round trip 3.0 s"), Cause.DEAD_LINK, -1,
         "the link is dead: nothing came back for 7 s, and the service stopped answering pings (round trip 3.0 s)"},
        {Failure.tooSlow(" (z)"), Cause.SLOW_LINK, -1, "the link is too slow for the audio (z)"},
        {Failure.markerInFullSocket(21, ""), Cause.SLOW_LINK, -1,
         "the link is too slow for the audio: the end marker went into a full socket 21 s ago"},
        {Failure.pingBehindAudio(4, " (x)"), Cause.SLOW_LINK, -1,
         "the link is too slow for the audio: a ping waited behind it for more than 4 s (x)"},
        {Failure.queueFull(30, ""), Cause.QUEUE_FULL, -1, "more than 30 s of audio waiting to be sent"},
        {Failure.queueFull(30, " (y)"), Cause.QUEUE_FULL, -1,
         "more than 30 s of audio waiting to be sent: the link is too slow for the audio (y)"},
        {Failure.noAnswer(false, 20), Cause.NO_ANSWER, -1, "no answer within 20 s of the last message after the end marker"},
        {Failure.noAnswer(true, 20), Cause.NO_ANSWER, -1, "no close within 20 s"},
        {Failure.closedBy(1011, "boom", false), Cause.CLOSED, 1011,
         "the service closed the connection with 1011 (boom) before its final answer"},
        {Failure.closedBy(1011, "", true), Cause.CLOSED, 1011, "the service closed the connection with 1011 after its final answer"},
        {Failure.closedBy(1000, null, false), Cause.CLOSED, 1000, "the service closed the connection with 1000 before"},
        {Failure.closedBy(1001, null, false), Cause.GOING_AWAY, 1001, "the service closed the connection with 1001 before"},
        {Failure.closedBy(1012, null, false), Cause.GOING_AWAY, 1012, "the service closed the connection with 1012 before"},
        {Failure.closedBy(1013, null, false), Cause.GOING_AWAY, 1013, "the service closed the connection with 1013 before"},
        {Failure.closedBy(1012, null, true), Cause.CLOSED, 1012, "the service closed the connection with 1012 after"},
        // OkHttp 3 refuses the two newer close codes as reserved.
        {Failure.protocol(new ProtocolException("Code 1012 is reserved and may not be used."), false),
         Cause.GOING_AWAY, 1012, "the service closed the connection with 1012 before its final answer"},
        {Failure.protocol(new ProtocolException("Code 1013 is reserved and may not be used."), true),
         Cause.CLOSED, 1013, "the service closed the connection with 1013 after its final answer"},
        {Failure.protocol(new ProtocolException("Code 1004 is reserved and may not be used."), false),
         Cause.PROTOCOL, 1006, "the service broke the WebSocket protocol (before its final answer)"},
        {Failure.protocol(new ProtocolException("masked"), true), Cause.PROTOCOL, 1006,
         "the service broke the WebSocket protocol (after its final answer): java.net.ProtocolException: masked"},
        {Failure.lost(new IOException("reset"), false), Cause.LOST, 1006,
         "the connection was lost without a close frame (before the final answer): java.io.IOException: reset"},
        {Failure.cannotSend(false), Cause.LOST, -1, "cannot send: the connection is closing"},
        {Failure.cannotSend(true), Cause.LOST, -1, "cannot send the end marker: the connection is closing"},
        {Failure.incomingCap("an incoming message of more than 5 bytes"), Cause.INCOMING_CAP, -1,
         "the service sent an incoming message of more than 5 bytes"},
        {Failure.outOfMemory(960000), Cause.OUT_OF_MEMORY, -1, "out of memory: no room for 960000 bytes of audio"},
        {Failure.badOptions(new org.json.JSONException("x")), Cause.BAD_OPTIONS, -1,
         "cannot make the session options: org.json.JSONException: x"},
        {Failure.badEndpoint("ftp://h/"), Cause.BAD_ENDPOINT, -1, "cannot connect to ftp://h/: not a ws:// or wss:// URL"},
        {Failure.placeholder("ws://a.invalid/", "a.invalid"), Cause.PLACEHOLDER_HOST, -1,
         "cannot connect to ws://a.invalid/: a.invalid is a placeholder; build the plug-in"},
        {Failure.upgradeTimedOut("ws://h/", 10, ""), Cause.CONNECT_TIMEOUT, -1, to + "timed out (no answer within 10 s)"},
        {Failure.upgradeTimedOut("ws://h/", 13, "; the TCP connect took 3.0 s"), Cause.CONNECT_TIMEOUT, -1,
         to + "timed out (no answer within 13 s; the TCP connect took 3.0 s)"},
        {connect(new Failure.UnofferedExtension("permessage-deflate")), Cause.UNOFFERED_EXTENSION, -1,
         to + "the service's answer names an extension the layer did not offer (Sec-WebSocket-Extensions: "
             + "permessage-deflate)"},
        {Failure.refused("ws://h/", new Refusal(401, "401 Unauthorized: bad key")), Cause.REFUSED, -1,
         to + "the service refused the connection: 401 Unauthorized: bad key"},
        {Failure.refused("ws://h/", new Refusal(300, "300 Multiple Choices (x)")), Cause.REDIRECT, -1,
         to + "the service refused the connection: 300 Multiple Choices"},
        {connect(new UnknownServiceException("CLEARTEXT communication to h not permitted by network security policy")),
         Cause.CLEARTEXT, -1, to + "cleartext ws:// is not permitted by the app's network security policy ("
             + "java.net.UnknownServiceException: CLEARTEXT communication to h not permitted by network security policy)"},
        {connect(new SSLPeerUnverifiedException("Hostname 127.0.0.1 not verified:\n    certificate: sha256/AAAA=\n"
             + "    DN: CN=other.test\n    subjectAltNames: [other.test]")), Cause.TLS_WRONG_NAME, -1,
         to + "TLS failed: the certificate is not for 127.0.0.1 (it is for [other.test])"},
        {connect(untrusted()), Cause.TLS_UNTRUSTED, -1, to + "TLS failed: the certificate is not trusted "
             + "(java.security.cert.CertificateException: unable to find valid certification path to requested target)"},
        {connect(new SSLHandshakeException("no cipher suites in common")), Cause.TLS_FAILED, -1,
         to + "TLS failed (javax.net.ssl.SSLHandshakeException: no cipher suites in common)"},
        {connect(new UnknownHostException("h")), Cause.UNKNOWN_HOST, -1, to + "unknown host (java.net.UnknownHostException: h)"},
        {connect(new ConnectException("Connection refused")), Cause.CONNECT_REFUSED, -1,
         to + "connection refused (java.net.ConnectException: Connection refused)"},
        {connect(new SocketTimeoutException("connect timed out")), Cause.CONNECT_TIMEOUT, -1,
         to + "timed out (java.net.SocketTimeoutException: connect timed out)"},
        {connect(new ProtocolException("Expected HTTP 101 response but was '200 OK'")), Cause.PROTOCOL, -1,
         to + "not a WebSocket service (java.net.ProtocolException: Expected HTTP 101"},
        {Failure.connectFailed("ws://h/", new IOException("unexpected end of stream on Connection{...}"),
             Failure.OKHTTP_HEADER_LIMIT), Cause.PROTOCOL, -1,
         to + "the answer to the upgrade has a header over OkHttp's limit of 262144 bytes"},
        {Failure.connectFailed("ws://h/", new IOException("unexpected end of stream on Connection{...}"),
             Failure.OKHTTP_HEADER_LIMIT + 8192), Cause.PROTOCOL, -1,
         to + "the answer to the upgrade has a header over OkHttp's limit of 262144 bytes"},
        {Failure.connectFailed("ws://h/", new IOException("unexpected end of stream on\nConnection{...}"),
             Failure.OKHTTP_HEADER_LIMIT - 1), Cause.LOST, -1,
         to + "the connection was closed during the handshake (java.io.IOException: unexpected end of stream on"
             + " Connection{...})"},
        {connect(new IOException("")), Cause.LOST, -1, to + "the connection was closed during the handshake (java.io.IOException)"},
        {connect(new IllegalStateException("odd")), Cause.CONNECT_FAILED, -1,
         to + "failed (java.lang.IllegalStateException: odd)"},
    };
  }

  private static Failure connect(Throwable t) {
    return Failure.connectFailed("ws://h/", t, 0);
  }

  @Test
  public void eachFailureHasItsCauseItsCodeAndItsWords() throws Exception {
    Set<Cause> made = EnumSet.noneOf(Cause.class);
    for (Object[] c : failures()) {
      Failure f = (Failure) c[0];
      String what = Arrays.toString(c);
      assertEquals(what, c[1], f.cause);
      assertEquals(what, ((Integer) c[2]).intValue(), f.code);
      assertTrue(what + "\n  got " + f.message, f.message.startsWith((String) c[3]));
      made.add(f.cause);
      JSONObject event = new JSONObject(f.event("asr"));
      assertEquals(3, event.length());
      assertEquals("asr", event.getString("service"));
      assertEquals(f.message, event.getString("message"));
      assertEquals(f.cause.key, event.getString("cause"));
    }
    assertEquals("every cause is made somewhere", EnumSet.allOf(Cause.class), made);
  }

  @Test
  public void anEndpointIsShownWithItsCredentialsMasked() {
    String[][] cases = {
        {"ws://127.0.0.1:9/", "ws://127.0.0.1:9/"},
        {"ws://u:KEY@127.0.0.1:9/path", "ws://***@127.0.0.1:9/path"},
        {"wss://KEY@host/", "wss://***@host/"},
        {"ws://u:K@Y@host:1", "ws://***@host:1"},
        {"ws://host/p?appkey=KEY&sig=KEY2", "ws://host/p?appkey=***&sig=***"},
        {"ws://host/?KEY&a=&=KEY&&b=KEY#frag", "ws://host/?***&a=&=***&&b=***#frag"},
        {"ws://host/p#f?KEY", "ws://host/p#f?KEY"},
        {"ws://host/p/a@b", "ws://host/p/a@b"},
        {"u:KEY@host:9/?k=KEY", "***@host:9/?k=***"},
        {"http://u:KEY@host:9?x=KEY", "http://***@host:9?x=***"},
        {"", ""},
    };
    for (String[] c : cases) assertEquals(c[0], c[1], Failure.shown(c[0]));
  }

  @Test
  public void aMessageIsOneLineOfAtMostAThousandCharacters() {
    Object[][] lines = {
        {" \t a \r\n\u0000 b \n", 10, "a b"},
        {repeat('x', 300), 300, repeat('x', 300)},
        {repeat('x', 301), 300, repeat('x', 300) + "..."},
    };
    for (Object[] c : lines) assertEquals(c[2], Failure.oneLine((String) c[0], (Integer) c[1]));
    Failure f = Failure.incomingCap(repeat('y', 2000) + "\n");
    assertEquals(Failure.MESSAGE_CHARS + 3, f.message.length());
    assertTrue(f.message.endsWith("y..."));
    assertTrue(Failure.isPongTimeout(new SocketTimeoutException("sent ping but didn't receive pong within 4000ms")));
    assertFalse(Failure.isPongTimeout(new SocketTimeoutException("timeout")));
    assertFalse(Failure.isPongTimeout(new IOException("sent ping")));
  }

  // The rows of the failure table: the cause key and its retry column.
  private static final Pattern ROW = Pattern.compile("^\\|[^|]*\\| `([a-z_]+)` \\| (yes|no) \\|", Pattern.MULTILINE);

  @Test
  public void theFailureTableOnTheLayersPageListsEachCauseAndWhetherToRetry() throws Exception {
    String source = System.getProperty("halvex.source");
    assertNotNull("-Dhalvex.source= the project's source folder", source);
    String page = new String(Files.readAllBytes(Paths.get(source, "docs", "java-layer.md")), StandardCharsets.UTF_8);
    Map<String, Boolean> rows = new LinkedHashMap<>();
    Matcher m = ROW.matcher(page);
    while (m.find()) {
      Boolean retry = m.group(2).equals("yes");
      Boolean before = rows.put(m.group(1), retry);
      assertTrue("rows of " + m.group(1) + " agree on the retry", before == null || before.equals(retry));
    }
    for (Cause c : Cause.values()) {
      assertTrue("a row for " + c.key, rows.containsKey(c.key));
      assertEquals("retry of " + c.key, c.retryable, rows.get(c.key));
      rows.remove(c.key);
    }
    assertTrue("rows for causes the code never makes: " + rows.keySet(), rows.isEmpty());
  }

  private static String repeat(char c, int n) {
    char[] chars = new char[n];
    Arrays.fill(chars, c);
    return new String(chars);
  }
}
