package io.zorvan.rte.extension.halvex;

import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Base64;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.json.JSONObject;

/**
 * A speech service on 127.0.0.1 that speaks the resume protocol and breaks
 * its connections as told: a final answer at every `utteranceBytes` of the
 * session's clock ("endMillis" with the connection's "offsetMillis" added),
 * the last final after the end marker, then 1000. Connection n (from 0)
 * meets faults[n] once it has received `afterBytes` of audio. It keeps each
 * connection's options and audio, so a test can put together what the
 * service heard on the session's clock.
 */
final class ResumeServer implements AutoCloseable {
  /** What happens to a connection. */
  enum Kind {
    NONE,
    DROP,  // the socket closes, no close frame
    RESET,  // the socket is reset
    GOING_AWAY,  // a close frame of 1001
    RESTART,  // a close frame of 1012
    MUTE,  // reads on, answers no ping: a dead link to the client
    REFUSE,  // 401 to the upgrade
    HANG_UP,  // closes the connection before the upgrade's answer
  }

  /** A fault after so many bytes of the connection's audio. */
  static final class Fault {
    final Kind kind;
    final long afterBytes;

    Fault(Kind kind, long afterBytes) {
      this.kind = kind;
      this.afterBytes = afterBytes;
    }
  }

  /** One connection as the service saw it. */
  static final class Conn {
    String options = "";
    long offsetMillis;
    final ByteArrayOutputStream audio = new ByteArrayOutputStream();
    long firstAudioNanos;
    long lastAudioNanos;
    // The "endMillis" of the finals this connection sent.
    final List<Long> finals = new ArrayList<>();
  }

  private static final Pattern KEY = Pattern.compile("(?im)^Sec-WebSocket-Key:\\s*(\\S+)");
  // 16 kHz, 16-bit mono.
  static final int BYTES_PER_MILLI = 32;

  private final ServerSocket server;
  private final long utteranceBytes;
  private final Fault[] faults;
  private final List<Conn> conns = new ArrayList<>();  // guarded by itself
  private final List<Socket> sockets = new ArrayList<>();  // guarded by conns
  // Every connection from now on hangs up: the service is gone, its port kept.
  private volatile boolean gone;

  ResumeServer(long utteranceBytes, Fault... faults) throws IOException {
    this(0, utteranceBytes, faults);
  }

  /** On `port` (0: any free one), as a service started again on the same port is. */
  ResumeServer(int port, long utteranceBytes, Fault... faults) throws IOException {
    this.utteranceBytes = utteranceBytes;
    this.faults = faults;
    server = new ServerSocket();
    server.setReuseAddress(true);
    server.bind(new java.net.InetSocketAddress(InetAddress.getByName("127.0.0.1"), port), 50);
    Thread accept = new Thread(new Runnable() {
      @Override
      public void run() {
        try {
          while (true) serve(server.accept());
        } catch (IOException e) {
          // Closed.
        }
      }
    }, "test-resume-server");
    accept.setDaemon(true);
    accept.start();
  }

  /** Drops every connection, and hangs up on each new one from now on. */
  void goAway() throws IOException {
    gone = true;
    synchronized (conns) {
      for (Socket s : sockets) s.close();
    }
  }

  String url() {
    return "ws://127.0.0.1:" + server.getLocalPort() + "/";
  }

  int port() {
    return server.getLocalPort();
  }

  /** The bytes of audio it keeps, over all connections. */
  long keptBytes() {
    long n = 0;
    synchronized (conns) {
      for (Conn c : conns) n += c.audio.size();
    }
    return n;
  }

  /** The connections so far. */
  List<Conn> conns() {
    synchronized (conns) {
      return new ArrayList<>(conns);
    }
  }

  /**
   * What the service heard on the session's clock: each connection's audio
   * laid from its offset on, over what the ones before it sent past there.
   */
  byte[] heard() {
    byte[] all = new byte[0];
    synchronized (conns) {
      for (Conn c : conns) {
        byte[] a = c.audio.toByteArray();
        if (a.length == 0 && c.options.isEmpty()) continue;
        // A gap (audio past the replay bound) stays zeros.
        int at = (int) (c.offsetMillis * BYTES_PER_MILLI);
        byte[] next = Arrays.copyOf(all, at + a.length);
        System.arraycopy(a, 0, next, at, a.length);
        all = next;
      }
    }
    return all;
  }

  private void serve(final Socket client) {
    final Conn conn = new Conn();
    final Fault fault;
    synchronized (conns) {
      fault = gone ? new Fault(Kind.HANG_UP, 0)
          : conns.size() < faults.length ? faults[conns.size()] : new Fault(Kind.NONE, 0);
      conns.add(conn);
      sockets.add(client);
    }
    Thread t = new Thread(new Runnable() {
      @Override
      public void run() {
        try {
          talk(client, conn, fault);
        } catch (Exception e) {
          // The client went.
        } finally {
          try {
            client.close();
          } catch (IOException e) {
            // Gone.
          }
        }
      }
    }, "test-resume-conn");
    t.setDaemon(true);
    t.start();
  }

  private void talk(Socket client, Conn conn, Fault fault) throws Exception {
    if (fault.kind == Kind.HANG_UP) return;
    InputStream in = client.getInputStream();
    OutputStream out = client.getOutputStream();
    StringBuilder request = new StringBuilder();
    while (!request.toString().endsWith("\r\n\r\n")) {
      int b = in.read();
      if (b < 0) return;
      request.append((char) b);
    }
    if (fault.kind == Kind.REFUSE) {
      out.write("HTTP/1.1 401 Unauthorized\r\nContent-Length: 9\r\nConnection: close\r\n\r\nno entry\n"
          .getBytes(StandardCharsets.US_ASCII));
      out.flush();
      return;
    }
    Matcher key = KEY.matcher(request);
    if (!key.find()) return;
    byte[] sha = MessageDigest.getInstance("SHA-1").digest(
        (key.group(1) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").getBytes(StandardCharsets.US_ASCII));
    out.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        + "Sec-WebSocket-Accept: " + Base64.getEncoder().encodeToString(sha) + "\r\n\r\n")
        .getBytes(StandardCharsets.US_ASCII));
    out.flush();
    DataInputStream frames = new DataInputStream(in);
    boolean faulted = false;
    while (true) {
      int first = frames.read();
      if (first < 0) return;
      int second = frames.readUnsignedByte();
      long length = second & 0x7F;
      if (length == 126) {
        length = frames.readUnsignedShort();
      } else if (length == 127) {
        length = frames.readLong();
      }
      byte[] mask = new byte[4];
      if ((second & 0x80) != 0) frames.readFully(mask);
      byte[] payload = new byte[(int) length];
      frames.readFully(payload);
      for (int i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
      int opcode = first & 0x0F;
      if (opcode == 9) {
        if (!(faulted && fault.kind == Kind.MUTE)) out.write(frame(0x8A, payload));
        continue;
      }
      if (opcode == 8) {
        out.write(frame(0x88, Arrays.copyOf(payload, Math.min(2, payload.length))));
        return;
      }
      if (opcode == 1) {
        String text = new String(payload, StandardCharsets.UTF_8);
        synchronized (conns) {
          if (conn.options.isEmpty()) {
            conn.options = text;
            conn.offsetMillis = new JSONObject(text).optLong("offsetMillis", 0);
            continue;
          }
        }
        if (faulted) continue;
        // The end marker: the last final (evaluation: its result), then the close.
        long end = conn.offsetMillis + conn.audio.size() / BYTES_PER_MILLI;
        if (evaluation(conn)) {
          out.write(WsServer.textFrame("{\"type\":\"result\",\"score\":" + conn.audio.size() + "}"));
        } else {
          send(out, conn, end, "rest");
        }
        out.write(WsServer.closeFrame(1000, "done"));
        out.flush();
        continue;
      }
      if (opcode != 2 || faulted) continue;
      long at;
      synchronized (conns) {
        long now = System.nanoTime();
        if (conn.audio.size() == 0) conn.firstAudioNanos = now;
        conn.lastAudioNanos = now;
        at = conn.offsetMillis * BYTES_PER_MILLI + conn.audio.size();
        conn.audio.write(payload);
      }
      long to = at + payload.length;
      if (utteranceBytes > 0 && !evaluation(conn)) {
        for (long u = (at / utteranceBytes + 1) * utteranceBytes; u <= to; u += utteranceBytes) {
          send(out, conn, u / BYTES_PER_MILLI, "u" + u / utteranceBytes);
        }
      }
      if (fault.kind != Kind.NONE && conn.audio.size() >= fault.afterBytes) {
        faulted = true;
        switch (fault.kind) {
          case DROP:
            client.close();
            return;
          case RESET:
            client.setSoLinger(true, 0);
            client.close();
            return;
          case GOING_AWAY:
            out.write(WsServer.closeFrame(1001, "going away"));
            break;
          case RESTART:
            out.write(WsServer.closeFrame(1012, "restart"));
            break;
          default:
            break;
        }
        out.flush();
      }
    }
  }

  private static boolean evaluation(Conn conn) {
    synchronized (conn) {
      return conn.options.contains("\"displayText\"");
    }
  }

  private void send(OutputStream out, Conn conn, long endMillis, String text) throws IOException {
    synchronized (conns) {
      conn.finals.add(endMillis);
    }
    out.write(WsServer.textFrame("{\"type\":\"final\",\"text\":\"" + text + "\",\"words\":[],\"endMillis\":"
        + endMillis + "}"));
    out.flush();
  }

  private static byte[] frame(int first, byte[] payload) {
    byte[] f = new byte[2 + payload.length];
    f[0] = (byte) first;
    f[1] = (byte) payload.length;
    System.arraycopy(payload, 0, f, 2, payload.length);
    return f;
  }

  @Override
  public void close() throws IOException {
    server.close();
    synchronized (conns) {
      for (Socket s : sockets) s.close();
    }
  }
}
