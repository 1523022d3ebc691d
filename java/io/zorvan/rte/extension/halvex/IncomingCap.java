package io.zorvan.rte.extension.halvex;

import java.io.IOException;
import java.io.InputStream;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The cap on one incoming message, shared by what reads a session's
 * connection: the count since the last complete message, and what crossed
 * the cap.
 *
 * OkHttp buffers a message until its last fragment with no limit of its own;
 * past the cap the read fails, OkHttp drops the connection, and the session
 * fails naming the cause. Where the frames can be seen (ws://, or the
 * decrypted stream on a desktop VM) FrameMeter counts a message's payload
 * alone; the plain socket under TLS sees only records, and there (Android)
 * RecordMeter counts every byte since the last complete message. The cap
 * remembers that it tripped, as the TLS layer above the socket wraps the
 * read's exception in its own.
 *
 * Threads: the meters count on the thread that reads the socket (OkHttp's
 * connecting thread, then its reader thread, one at a time), which also
 * calls messageDone; meterAboveTls is called on the event thread before the
 * connect; the rest is read on any thread.
 */
final class IncomingCap {
  /** The read that crossed the cap. */
  static final class MessageTooLarge extends IOException {
    private static final long serialVersionUID = 1L;

    MessageTooLarge(String what) {
      super(what);
    }
  }

  // The type of a TLS connection's first record, the handshake.
  private static final int TLS_HANDSHAKE_RECORD = 0x16;

  private final long cap;
  private final AtomicLong sinceMessage = new AtomicLong();
  private volatile String tripped;
  // The decrypted stream is metered: the records below it go uncounted.
  private volatile boolean aboveTls;

  IncomingCap(long cap) {
    this.cap = cap;
  }

  static String describe(long cap) {
    return "an incoming message of more than " + cap + " bytes";
  }

  /** [OkHttp's reader thread] A message was delivered whole: over TLS records the count starts again. */
  void messageDone() {
    sinceMessage.set(0);
  }

  /** [any thread] Bytes read since the last complete message (or since the connect). */
  long sinceMessage() {
    return sinceMessage.get();
  }

  /** [any thread] What crossed the cap, in words; null while nothing has. */
  String tripped() {
    return tripped;
  }

  /** [event thread, before the connect] A TLS socket will hand its decrypted input to metered(). */
  void meterAboveTls() {
    aboveTls = true;
  }

  /** [OkHttp's threads] A socket's input (plain, or decrypted above TLS), read through the cap. */
  InputStream metered(InputStream in) {
    return new MeteredInputStream(in, this);
  }

  long cap() {
    return cap;
  }

  /** [the reading thread] The meter for a stream whose first byte is `first`; null: none counts. */
  ByteMeter meterFor(byte first) {
    if (first != TLS_HANDSHAKE_RECORD) return new FrameMeter(this);
    return aboveTls ? null : new RecordMeter(this);
  }

  /** [the reading thread] Counts `n` more bytes since the last message; returns the count. */
  long add(long n) {
    return sinceMessage.addAndGet(n);
  }

  /** [the reading thread] The exception that fails the read, the cause kept for the session. */
  MessageTooLarge trip(String what) {
    tripped = what;
    return new MessageTooLarge(what);
  }
}
