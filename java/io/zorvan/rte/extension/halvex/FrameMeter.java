package io.zorvan.rte.extension.halvex;

/**
 * Follows the WebSocket frames of a byte stream that begins with the
 * upgrade's answer, and holds the incoming message under way to the cap:
 * only a message's payload counts (its data frames' payload, fragments
 * together), never frame headers, control frames (which may come between
 * fragments: they neither count nor end the message) or the next message.
 * The upgrade's answer is held to the cap too, and counts toward no
 * message. The count since the last complete message (the end of the
 * answer, or of a message) is kept in the IncomingCap.
 *
 * Thread rule: the thread that reads the socket (OkHttp's connecting
 * thread, then its reader thread, one at a time) owns all of it.
 */
final class FrameMeter implements ByteMeter {
  // The WebSocket frame header: two bytes, then the extended length (if
  // any), then the masking key (if masked).
  private static final int B0_FLAG_FIN = 0x80;
  private static final int OPCODE_FLAG_CONTROL = 0x08;  // close, ping, pong
  private static final int B1_FLAG_MASK = 0x80;
  private static final int B1_MASK_LENGTH = 0x7F;
  private static final int PAYLOAD_SHORT = 126;  // a 16-bit length follows
  private static final int PAYLOAD_LONG = 127;  // a 64-bit length follows
  private static final int BASE_HEADER_BYTES = 2;
  private static final int SHORT_LENGTH_BYTES = 2;
  private static final int LONG_LENGTH_BYTES = 8;
  private static final int MASK_KEY_BYTES = 4;
  private static final int MAX_HEADER_BYTES = BASE_HEADER_BYTES + LONG_LENGTH_BYTES + MASK_KEY_BYTES;
  private static final int UNSIGNED_BYTE = 0xFF;
  // The empty line that ends the upgrade's answer: CR LF CR LF.
  private static final int ANSWER_END_BYTES = 4;

  private final IncomingCap cap;
  // Where the stream is: the upgrade's answer, a frame's header, or its payload.
  private boolean upgraded;
  private long answerBytes;
  private int answerEndMatched;  // of CR LF CR LF
  private final byte[] header = new byte[MAX_HEADER_BYTES];
  private int headerLength;
  private int headerBytes;  // the whole header's, known from its second byte
  private long payloadLeft;
  private boolean dataFrame;
  private boolean finalFrame;
  private long messageBytes;

  FrameMeter(IncomingCap cap) {
    this.cap = cap;
  }

  @Override
  public void read(byte[] b, int offset, int n) throws IncomingCap.MessageTooLarge {
    int end = offset + n;
    int uncounted = offset;  // the first byte not yet in the count since the last message
    for (int i = offset; i < end;) {
      if (!upgraded) {
        byte c = b[i++];
        if (++answerBytes > cap.cap()) throw cap.trip(IncomingCap.describe(cap.cap()) + " (the upgrade's answer)");
        char expected = answerEndMatched % 2 == 0 ? '\r' : '\n';
        answerEndMatched = c == expected ? answerEndMatched + 1 : c == '\r' ? 1 : 0;
        if (answerEndMatched == ANSWER_END_BYTES) {
          upgraded = true;
          cap.messageDone();
          uncounted = i;
        }
      } else if (payloadLeft > 0) {
        int take = (int) Math.min(payloadLeft, end - i);
        i += take;
        payloadLeft -= take;
        if (dataFrame) {
          messageBytes += take;
          if (messageBytes > cap.cap()) throw cap.trip(IncomingCap.describe(cap.cap()));
        }
        if (payloadLeft == 0 && messageEnds()) uncounted = i;
      } else {
        header[headerLength++] = b[i++];
        if (headerLength == BASE_HEADER_BYTES) headerBytes = headerBytes(header[1]);
        if (headerLength == headerBytes) {
          startFrame();
          if (payloadLeft == 0 && messageEnds()) uncounted = i;
        }
      }
    }
    cap.add(end - uncounted);
  }

  private static int headerBytes(byte b1) {
    return BASE_HEADER_BYTES + lengthBytes(b1 & B1_MASK_LENGTH) + ((b1 & B1_FLAG_MASK) != 0 ? MASK_KEY_BYTES : 0);
  }

  // The bytes of the extended length that the 7-bit one calls for.
  private static int lengthBytes(int length) {
    return length == PAYLOAD_SHORT ? SHORT_LENGTH_BYTES : length == PAYLOAD_LONG ? LONG_LENGTH_BYTES : 0;
  }

  private void startFrame() {
    int length = header[1] & B1_MASK_LENGTH;
    int lengthBytes = lengthBytes(length);
    long size = lengthBytes == 0 ? length : 0;
    for (int k = BASE_HEADER_BYTES; k < BASE_HEADER_BYTES + lengthBytes; k++) {
      size = size << Byte.SIZE | (header[k] & UNSIGNED_BYTE);  // network order
    }
    finalFrame = (header[0] & B0_FLAG_FIN) != 0;
    // Continuation, text and binary frames carry a message.
    dataFrame = (header[0] & OPCODE_FLAG_CONTROL) == 0;
    headerLength = 0;
    // A length with its top bit set, which no frame may have: the cap ends it.
    payloadLeft = size < 0 ? Long.MAX_VALUE : size;
  }

  // At the end of a frame: whether it ended a message, whose count then starts again.
  private boolean messageEnds() {
    if (!dataFrame || !finalFrame) return false;
    messageBytes = 0;
    cap.messageDone();
    return true;
  }
}
