package io.zorvan.rte.extension.halvex;

/**
 * The cap where only TLS records can be seen: the plain socket under the
 * platform's TLS, as on Android. Every byte since the last complete message
 * counts (records, frame headers and control frames included, and the
 * handshake and the upgrade's answer until the connection opens), so a
 * message a little under the cap may already fail.
 *
 * Thread rule: the thread that reads the socket (OkHttp's connecting thread,
 * then its reader thread, one at a time); it keeps no state of its own.
 */
final class RecordMeter implements ByteMeter {
  private final IncomingCap cap;

  RecordMeter(IncomingCap cap) {
    this.cap = cap;
  }

  @Override
  public void read(byte[] b, int offset, int n) throws IncomingCap.MessageTooLarge {
    if (cap.add(n) > cap.cap()) {
      throw cap.trip("more than " + cap.cap() + " bytes over TLS without a complete message"
          + " (records and control frames counted)");
    }
  }
}
