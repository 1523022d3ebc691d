package io.zorvan.rte.extension.halvex;

import java.nio.ByteBuffer;
import java.util.concurrent.atomic.AtomicReference;
import okio.Buffer;
import okio.ByteString;

/**
 * Where a session's audio waits between the caller's thread and the event
 * thread: the frames' bytes in a ring as large as the outgoing bound, and
 * each frame's size in a slot. The session keeps the counts; the ring keeps
 * only bytes, so once a session has finished its ring serves the service's
 * next session, and a start allocates nothing. One writer (the caller's
 * thread, under the plug-in's lock) and one reader (the event thread).
 */
final class FrameRing {
  /** What a frame's slot takes: one int, its size. */
  static final long SLOT_BYTES = 4;

  private final byte[] bytes;
  private final int[] sizes;
  private final Buffer scratch = new Buffer();  // the reader's: the event thread

  /** Throws OutOfMemoryError when the heap has no room for it. */
  FrameRing(long byteCount, int slotCount) {
    bytes = new byte[(int) byteCount];
    sizes = new int[slotCount];
  }

  /**
   * [caller thread] A ring for a session of `byteCount` bytes and
   * `slotCount` slots: the service's spare when it is large enough, else a
   * new one; null when the heap has no room for one.
   */
  static FrameRing take(AtomicReference<FrameRing> spare, long byteCount, int slotCount) {
    FrameRing r = spare == null ? null : spare.getAndSet(null);
    if (r != null && r.bytes.length >= byteCount && r.sizes.length == slotCount) return r;
    try {
      return new FrameRing(byteCount, slotCount);
    } catch (OutOfMemoryError e) {
      return null;
    }
  }

  /**
   * [event thread] Kept for the service's next session, once the session
   * that used it has finished and reads it no more; dropped if the service
   * already has a spare.
   */
  void giveBack(AtomicReference<FrameRing> spare) {
    if (spare != null) spare.compareAndSet(null, this);
  }

  /** [caller thread] The frame's remaining bytes, as the frame numbered `index`, from byte `at` on. */
  void put(ByteBuffer frame, long at, long index) {
    int size = frame.remaining();
    int from = (int) (at % bytes.length);
    int first = Math.min(size, bytes.length - from);
    frame.get(bytes, from, first);
    if (first < size) frame.get(bytes, 0, size - first);
    sizes[(int) (index % sizes.length)] = size;
  }

  /** [any thread] The size of the frame numbered `index`, while its slot is not written again. */
  int size(long index) {
    return sizes[(int) (index % sizes.length)];
  }

  /** [event thread] A copy of the `size` bytes from byte `at` on. */
  ByteString read(long at, int size) {
    int from = (int) (at % bytes.length);
    int first = Math.min(size, bytes.length - from);
    // Through one buffer of the ring's: its segments go back to Okio's pool
    // as the copy is read out, so the copy is all a read allocates.
    scratch.write(bytes, from, first);
    if (first < size) scratch.write(bytes, 0, size - first);
    return scratch.readByteString();
  }
}
