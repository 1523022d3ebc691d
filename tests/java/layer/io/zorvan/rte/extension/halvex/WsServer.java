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
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/** A WebSocket service on 127.0.0.1 that answers the upgrade, then acts as its mode says. */
final class WsServer implements AutoCloseable {
  /** What the service does after the upgrade. */
  enum Mode {
    KEEP,  // keeps every message it receives
    TALK,  // sends a partial every 2 ms
    CLOSE,  // sends a close frame at once and reads on until the client's
    PUSH,  // keeps every message it receives, and sends the frames pushed
    DEAF,  // reads nothing
  }

  /** An unmasked text frame, as a service sends it. */
  static byte[] textFrame(String text) {
    return frame(0x81, text.getBytes(StandardCharsets.UTF_8));
  }

  /** An unmasked binary frame, as a service sends it. */
  static byte[] binaryFrame(byte[] payload) {
    return frame(0x82, payload);
  }

  /** An unmasked close frame, as a service sends it. */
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

  // Waits for a message whose text is `text` (the end marker), or the
  // timeout; returns those received.
  List<byte[]> messagesUntil(String text, long timeoutMillis) throws InterruptedException {
    byte[] wanted = text.getBytes(StandardCharsets.UTF_8);
    long end = System.currentTimeMillis() + timeoutMillis;
    synchronized (received) {
      for (long left = timeoutMillis; left > 0; left = end - System.currentTimeMillis()) {
        for (byte[] m : received) {
          if (Arrays.equals(m, wanted)) return new ArrayList<>(received);
        }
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

  // One unfragmented client frame (masked, as every client's is), a ping
  // answered with its pong on the way; null at the end, and at a close
  // frame, whose code it keeps.
  private byte[] readFrame(DataInputStream in, OutputStream out) throws IOException {
    while (true) {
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
      int opcode = first & 0x0F;
      if (opcode == 9) {
        byte[] pong = frame(0x8A, payload);
        synchronized (out) {
          out.write(pong);
          out.flush();
        }
        continue;
      }
      if (opcode != 8) return payload;
      synchronized (received) {
        clientCloseCode = payload.length >= 2 ? (payload[0] & 0xFF) << 8 | payload[1] & 0xFF : 1005;
        received.notifyAll();
      }
      return null;
    }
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
                    byte[] frame = outgoing.take();
                    synchronized (out) {
                      out.write(frame);
                      out.flush();
                    }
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
            while (readFrame(frames, out) != null) {
              // Until the client's close frame.
            }
            client.close();
            return;
          }
          boolean talking = mode == Mode.TALK;  // KEEP and PUSH keep what comes
          for (byte[] m; !talking && (m = readFrame(frames, out)) != null;) {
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
