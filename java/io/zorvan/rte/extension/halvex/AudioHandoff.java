package io.zorvan.rte.extension.halvex;

import java.nio.ByteBuffer;
import java.util.concurrent.Executor;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import okio.ByteString;

/**
 * A session's audio on its way from the plug-in to the connection: the
 * caller copies each frame into the ring (FrameRing) and publishes it with
 * one volatile store; the event thread, at each tick, writes what is
 * published into a Sink as binary messages, in order, then the end marker
 * once a stop has come; and it says how long the thread may sleep.
 *
 * The live audio's messages follow the session's own clock: the audio is
 * cut at every multiple of the setting "audioMessageMillis" (inside a frame
 * too), and a message is the audio from one cut to the next, whenever the
 * connection opened (0: every frame its own message). While audio streams
 * the thread ticks when the next cut's audio should have come, so it and
 * OkHttp's writer wake once per message, not per frame. A part-filled
 * message waits for the rest of its audio, except at the stop, whose tick
 * sends it before the marker, and when no frame came for 50 ms (the stream
 * paused): the rest up to its cut then goes as a message of its own.
 * The ring holds the outgoing bound plus the replay bound and is taken at
 * start from the service's spare, so a start allocates none. Past the
 * outgoing bound (the unsent audio in the ring, the sink's queue and a full
 * socket buffer together) a frame is dropped and the overflow task posted,
 * once.
 *
 * The replay: audio the event thread has taken stays in the ring until the
 * caller writes over it, which the outgoing bound keeps at least the replay
 * bound behind what was taken; so, while the event thread takes nothing
 * more, the bytes from (taken - replay bound) on are intact, without a lock.
 * After a lost connection (rewind) the next connection gets, first, the
 * audio from the confirmed position (what the service's final answers
 * covered) or, when that is further back, from that limit, and then the
 * live audio.
 *
 * The event thread ticks only while audio comes or waits; otherwise it
 * sleeps, looking at the connection about once a second, and the first frame
 * or the stop that finds it asleep posts the wake task. A stop while audio
 * streams wakes nothing inside the call.
 *
 * Thread rule: the caller's side (sendAudio, end) runs on one caller at a
 * time (the plug-in's lock); close and the counts on any thread; pump,
 * nextTick and the rest on the event thread. They meet only in the volatile
 * fields below.
 */
final class AudioHandoff {
  /** Where the event thread writes the audio: the connection, or a test's fake. */
  interface Sink {
    /** One frame as one message; false when refused. */
    boolean send(ByteString frame);

    /** The end marker; false when refused. */
    boolean send(String text);

    /** What the sink holds that has not left: its queue, and what its socket has not delivered. */
    long queuedBytes(long now);

    /** How many more bytes it takes now: it may hold only so much that has not arrived. */
    long room(long now);
  }

  /** What a pump did. */
  enum Pumped { SENT, FRAME_REFUSED, END_REFUSED }

  // The ring, its bytes and its slots, never grows past this, whatever the setting.
  static final long MAX_RING_BYTES = 64 << 20;
  // The most a replay puts into one message: 1 s at 16 kHz.
  static final int REPLAY_CHUNK_BYTES = 32000;
  // While a resumed connection catches up, the sink holds at most this much
  // audio (ms): the rest waits in the ring, so a ping never waits behind
  // seconds of audio in OkHttp's queue, and the service takes it at the
  // link's pace.
  static final long CATCH_UP_QUEUED_MILLIS = 250;
  // Frame slots per second of audio: frames of 1 ms or longer fill the bytes first.
  static final long FRAME_SLOTS_PER_SECOND = 1000;
  // How often the event thread ticks while the end marker waits to leave,
  // a replay catches up, or one message per frame ("audioMessageMillis" 0)
  // streams.
  static final long TICK_MILLIS = 10;
  // How often it looks at the connection with no audio to send.
  static final long WATCH_MILLIS = 1000;
  // How long after the frame that completes a message is due its tick
  // comes: the frame's own lateness, as a host's audio thread has it.
  static final long LATE_FRAME_MILLIS = 5;
  // No frame for this long: the stream paused, and a part-filled message
  // goes out. Longer than a host's frame (10 or 20 ms) and its lateness.
  static final long PAUSE_NANOS = 50_000_000L;
  // How long it goes on ticking after the last frame, so that a frame
  // stream's jitter does not put it to sleep between frames; two messages'
  // time at the least.
  static final long IDLE_NANOS = 200_000_000L;

  private final Executor events;
  private final Runnable wake;
  private final Runnable overflow;
  private final int sampleRate;
  private final String endMarker;
  final long maxQueuedSeconds;
  final long maxQueuedBytes;
  final long maxReplayBytes;
  // Bytes a second: 16-bit mono.
  private final long byteRate;
  private final int frameSlots;
  // The live audio is cut every this many bytes; 0: one message per frame.
  private final long messageBytes;
  private final long idleNanos;
  private final FrameRing ring;  // null when the heap had no room for it
  // Where the ring goes back for the service's next session; null for none.
  private final AtomicReference<FrameRing> spare;

  // The caller's thread writes the slots past the published count, the
  // event thread reads those before it.
  private long writtenBytes;  // caller's thread only
  private long writtenFrames;  // caller's thread only
  private boolean overflowPosted;  // caller's thread only
  private volatile long publishedFrames;
  // What the event thread has taken out of the ring; written after
  // socketQueuedBytes, read before it, so the caller never counts a frame in
  // neither place.
  private volatile long takenBytes;
  private volatile long takenFrames;
  // Bytes taken of the frame numbered takenFrames, whose rest is not.
  private volatile long takenOffset;
  // What the sink held after the last frame went to it.
  private volatile long socketQueuedBytes;
  // The event thread sleeps and wants the next frame, or the stop, to wake
  // it. The caller clears it (one caller at a time), so one wake is posted.
  private volatile boolean asleep;
  // The stop: written after the last frame's publication, read before it.
  private volatile boolean endAsked;
  // Takes no more audio: the session has ended or is ending.
  private volatile boolean closed;
  // Who may still use the ring: nobody has read it yet, the event thread
  // reads it (from its first pump on), or it has gone back to the spare. A
  // replacing start gives back a ring the event thread never read, so a
  // storm of starts on a stalled event thread holds no ring per start.
  private static final int UNREAD = 0;
  private static final int READING = 1;
  private static final int GIVEN_BACK = 2;
  private final AtomicInteger ringUse = new AtomicInteger(UNREAD);
  // The replay not yet in the sink, for pendingAudioMillis.
  private volatile long replayLeftBytes;

  // Event thread only.
  private long readBytes;
  private long readFrames;  // whole frames taken
  private long frameOffset;  // bytes taken of the next frame
  private long seenFrames;  // published at the last pump
  private long lastAudioNanos;  // when a pump last saw a new frame (or the connection opened)
  private long missingBytes;  // of the message the last pump kept, to its cut
  private boolean heldBack;  // the last pump kept audio back for the pace or the catch-up's room
  private boolean endQueued;
  // What the service confirmed, on the session's clock; never past readBytes.
  private long confirmedBytes;
  // The replay under way: from replayAt up to replayEnd (readBytes at the loss).
  private long replayAt;
  private long replayEnd;
  // The connection's pace: 0 for none, else how far ahead of real time its
  // audio may go, counted from its first byte (connectionStartNanos).
  private long paceLeadBytes;
  // A resumed connection: what the sink holds is kept small (CATCH_UP_QUEUED_MILLIS).
  private boolean catchingUp;
  private long connectionStartNanos;
  private long sentOnConnection;

  /**
   * [caller thread] The hand-off of one session: `wake` and `overflow` are
   * the session's tasks, posted through `events`.
   */
  AudioHandoff(Settings settings, int sampleRate, String endMarker, AtomicReference<FrameRing> spare,
      Executor events, Runnable wake, Runnable overflow) {
    this.events = events;
    this.wake = wake;
    this.overflow = overflow;
    this.sampleRate = sampleRate;
    this.endMarker = endMarker;
    this.maxQueuedSeconds = queuedSeconds(settings, sampleRate);
    this.maxQueuedBytes = maxQueuedSeconds * sampleRate * 2;
    this.frameSlots = frameSlots(maxQueuedSeconds, maxQueuedBytes);
    this.maxReplayBytes = replayBytes(settings, sampleRate, maxQueuedBytes, frameSlots);
    this.byteRate = sampleRate * 2L;
    long messageMillis = settings.get(Settings.Key.AUDIO_MESSAGE_MILLIS);
    this.messageBytes = messageMillis * byteRate / 1000 & ~1L;  // whole samples
    this.idleNanos = Math.max(IDLE_NANOS, (2 * messageMillis + TICK_MILLIS) * 1000000L);
    this.spare = spare;
    this.ring = FrameRing.take(spare, maxQueuedBytes + maxReplayBytes, frameSlots);
    // Without a ring it takes no audio; the session fails at once.
    if (ring == null) closed = true;
  }

  /**
   * [load] A ring for the service's first session at this rate with these
   * settings, so that the first start allocates none either; kept unless
   * the service already has one.
   */
  static void prepareRing(int sampleRate, Settings settings, AtomicReference<FrameRing> spare) {
    long bytes = queuedSeconds(settings, sampleRate) * sampleRate * 2;
    int slots = frameSlots(queuedSeconds(settings, sampleRate), bytes);
    new FrameRing(bytes + replayBytes(settings, sampleRate, bytes, slots), slots).giveBack(spare);
  }

  // The replay bound in bytes: at most what is left of the largest ring
  // after the outgoing bound's bytes and slots.
  private static long replayBytes(Settings settings, int sampleRate, long queuedBytes, int slots) {
    long seconds = Math.min(settings.get(Settings.Key.MAX_REPLAY_AUDIO_SECONDS), MAX_RING_BYTES / (sampleRate * 2L));
    return Math.max(0, Math.min(seconds * sampleRate * 2, MAX_RING_BYTES - queuedBytes - slots * FrameRing.SLOT_BYTES));
  }

  // The outgoing bound in seconds: 16-bit mono, and a setting past the
  // largest ring means the largest ring, its bytes and its slots together.
  private static long queuedSeconds(Settings settings, int sampleRate) {
    long perSecond = sampleRate * 2L + FRAME_SLOTS_PER_SECOND * FrameRing.SLOT_BYTES;
    return Math.min(settings.get(Settings.Key.MAX_QUEUED_AUDIO_SECONDS), MAX_RING_BYTES / perSecond);
  }

  // Slots for the seconds, never more than one per byte.
  private static int frameSlots(long seconds, long bytes) {
    return (int) Math.min(seconds * FRAME_SLOTS_PER_SECOND, bytes);
  }

  /** Whether the ring could be had. */
  boolean hasRing() {
    return ring != null;
  }

  /** The ring, for the tests that it is the one prepared. */
  FrameRing ring() {
    return ring;
  }

  // --- The caller's side ------------------------------------------------------

  /**
   * [audio thread] Copies the frame into the ring and publishes it: no lock,
   * no allocation, no system call. Past the outgoing bound the frame is
   * dropped and the overflow task posted, once.
   */
  void sendAudio(ByteBuffer frame) {
    if (closed) return;
    final int size = frame.remaining();
    if (size <= 0) return;
    long taken = takenBytes;
    long frames = writtenFrames - takenFrames;
    if (writtenBytes - taken + socketQueuedBytes + size > maxQueuedBytes || frames >= frameSlots) {
      if (!overflowPosted) {
        overflowPosted = true;
        events.execute(overflow);
      }
      return;
    }
    ring.put(frame, writtenBytes, writtenFrames);
    writtenBytes += size;
    publishedFrames = ++writtenFrames;
    // Rare: only the first frame after a pause of the stream.
    wakeIfAsleep();
  }

  /**
   * [caller thread] The end marker follows the audio. While audio streams,
   * or before the connection is open, the event thread takes it at its next
   * tick; only a sleeping one is woken.
   */
  void end() {
    endAsked = true;
    wakeIfAsleep();
  }

  // [caller thread] One caller at a time clears the flag, so one wake is posted.
  private void wakeIfAsleep() {
    if (asleep) {
      asleep = false;
      events.execute(wake);
    }
  }

  /** [any thread] Takes no more audio. */
  void close() {
    closed = true;
  }

  /** [any thread] Whether it takes no more audio. */
  boolean closed() {
    return closed;
  }

  /** [any thread] Whether the event thread sleeps and wants the next frame or stop to wake it. */
  boolean asleep() {
    return asleep;
  }

  /** [any thread] Audio bytes handed to the sink so far. */
  long takenBytes() {
    return takenBytes;
  }

  /** [any thread] Frames taken from the plug-in and published. */
  long receivedFrames() {
    return publishedFrames;
  }

  /**
   * [any thread] Audio accepted and not yet gone from the device, in
   * milliseconds, as far as the layer can know: in the ring and in the sink.
   * 0 once closed.
   */
  long pendingAudioMillis() {
    if (closed) return 0;
    long from = takenFrames;
    long to = publishedFrames;
    // Less what a message took of the first frame (of this pump or, at a
    // pump's edge, the next: a frame's worth at most).
    long bytes = socketQueuedBytes + replayLeftBytes - (from < to ? takenOffset : 0);
    // Slots not yet taken are not written again, so their sizes hold.
    for (long i = from; i < to && i - from < frameSlots; i++) {
      bytes += ring.size(i);
    }
    // Closed meanwhile, the ring may serve the next session already, whose
    // sizes these would be.
    if (closed) return 0;
    return Math.max(0, bytes) * 1000 / (sampleRate * 2L);
  }

  // --- The event thread's side ------------------------------------------------

  /** [event thread] A connection is open, unpaced. */
  void opened(long now) {
    opened(now, false, 0);
  }

  /**
   * [event thread] A connection is open: the idle time counts from now. A
   * resumed one catches up with a small queue in the sink, and its audio
   * goes at most `paceLeadMillis` ahead of real time from now on (0: as fast
   * as the sink takes it).
   */
  void opened(long now, boolean resumed, long paceLeadMillis) {
    catchingUp = resumed;
    lastAudioNanos = now;
    connectionStartNanos = now;
    sentOnConnection = 0;
    paceLeadBytes = paceLeadMillis * byteRate / 1000;
  }

  /**
   * [event thread] The service confirmed the audio up to `millis` on the
   * session's clock; what has not been taken yet cannot be confirmed.
   */
  void confirm(long millis) {
    long bytes = Math.min(readBytes, Math.max(0, millis) * byteRate / 1000);
    // Whole samples.
    bytes &= ~1L;
    if (bytes > confirmedBytes) confirmedBytes = bytes;
  }

  /**
   * [event thread] The connection was lost: the next one gets the audio from
   * the confirmed position again, as far as the replay bound holds it, then
   * the end marker again if it was asked for. Returns the bytes that cannot
   * be replayed (the bound was passed); the confirmed position moves past them.
   */
  long rewind() {
    long from = confirmedBytes;
    if (readBytes - maxReplayBytes > from) {
      // Past the bound: from the next whole millisecond it holds, so that the
      // service's clock stays on ours.
      long perMilli = byteRate / 1000;
      from = Math.min(readBytes, (readBytes - maxReplayBytes + perMilli - 1) / perMilli * perMilli);
    }
    long lost = from - confirmedBytes;
    confirmedBytes = from;
    replayAt = from;
    replayEnd = readBytes;
    replayLeftBytes = replayEnd - replayAt;
    endQueued = false;
    socketQueuedBytes = 0;
    return lost;
  }

  /** [any thread] The replay not yet in the sink, in bytes. */
  long replayLeftBytes() {
    return replayLeftBytes;
  }

  /** [event thread] Where the next connection's audio begins on the session's clock, in ms. */
  long resumeMillis() {
    return replayAt * 1000 / byteRate;
  }

  /** [event thread] Whether a replay is still to go into the sink. */
  boolean replaying() {
    return replayAt < replayEnd;
  }

  /** [event thread] The audio taken and not confirmed, plus what waits in the ring, in ms. */
  long unconfirmedMillis() {
    long bytes = readBytes - confirmedBytes - frameOffset;
    for (long i = readFrames; i < publishedFrames && i - readFrames < frameSlots; i++) bytes += ring.size(i);
    return bytes * 1000 / byteRate;
  }

  /** [event thread] Where the audio before the end marker ends on the session's clock, in ms; valid once it is queued. */
  long endMillis() {
    return readBytes * 1000 / byteRate;
  }

  /** Bytes to milliseconds of this session's audio. */
  long millis(long bytes) {
    return bytes * 1000 / byteRate;
  }

  // What the pace lets the sink take now.
  private long paced(long now) {
    if (paceLeadBytes == 0) return Long.MAX_VALUE;
    return paceLeadBytes + (now - connectionStartNanos) / 1000 * byteRate / 1_000_000 - sentOnConnection;
  }

  // What the sink may take now: what it holds unconfirmed may grow only so
  // far ahead of what the link delivers (its room), and without that bound
  // a resumed connection catches up with a small queue.
  private long room(long now, Sink sink) {
    long allowed = sink.room(now);
    if (allowed != Long.MAX_VALUE || !catchingUp) return allowed;
    return CATCH_UP_QUEUED_MILLIS * byteRate / 1000 - sink.queuedBytes(now);
  }

  /** [event thread] Awake: a frame or a stop from now on finds it so. */
  void awake() {
    asleep = false;
  }

  /**
   * [event thread] Writes the audio published so far into the sink, then
   * the end marker once asked for and the audio before it is out.
   */
  Pumped pump(Sink sink, long now) {
    // The stop first: a stop seen here comes after every frame published
    // before it, so the marker never overtakes one.
    boolean endNow = endAsked;
    long published = publishedFrames;
    // The first read makes the ring this thread's, unless a replacing start gave it back first.
    if (ringUse.get() != READING && !ringUse.compareAndSet(UNREAD, READING)) return Pumped.SENT;
    if (published != seenFrames || replaying()) {
      seenFrames = published;
      lastAudioNanos = now;
    }
    boolean paused = now - lastAudioNanos >= PAUSE_NANOS;
    long paced = paced(now);
    long room = room(now, sink);
    boolean refused = false;
    // The replay first; the ring's bytes from it on stay as they are while
    // nothing more is taken, so the live audio waits until it is all out.
    while (replayAt < replayEnd && paced > 0 && room > 0) {
      int size = (int) Math.min(Math.min(REPLAY_CHUNK_BYTES, replayEnd - replayAt), Math.min(paced, room));
      ByteString bytes = ring.read(replayAt, size);
      replayAt += size;
      paced -= size;
      room -= size;
      sentOnConnection += size;
      replayLeftBytes = replayEnd - replayAt;
      if (!sink.send(bytes)) return Pumped.FRAME_REFUSED;
    }
    if (replaying()) {
      socketQueuedBytes = sink.queuedBytes(now);
      return Pumped.SENT;
    }
    long waiting = -frameOffset;
    for (long i = readFrames; i < published; i++) waiting += ring.size(i);
    boolean first = true;
    missingBytes = messageBytes;
    heldBack = false;
    while (waiting > 0) {
      // One frame; or the audio up to the next cut, which may fall inside a frame.
      long toCut = messageBytes - readBytes % Math.max(1, messageBytes);
      long size = messageBytes == 0 ? ring.size(readFrames) : Math.min(toCut, waiting);
      if (messageBytes > 0 && size < toCut && !endNow && !paused) {
        missingBytes = toCut - size;
        break;
      }
      // A message larger than the room still goes into an empty sink; the
      // rest waits in the ring, where it counts as held.
      if (size > paced || (size > room && (!first || room <= 0))) {
        heldBack = true;
        break;
      }
      first = false;
      ByteString bytes = ring.read(readBytes, (int) size);
      readBytes += size;
      waiting -= size;
      frameOffset += size;
      while (readFrames < published && frameOffset >= ring.size(readFrames)) {
        frameOffset -= ring.size(readFrames);
        readFrames++;
      }
      paced -= size;
      room -= size;
      sentOnConnection += size;
      if (!sink.send(bytes)) {
        refused = true;
        break;
      }
    }
    // Caught up once the ring holds no more than a part-filled message: the
    // live audio goes as it comes again.
    if (!heldBack && !refused) catchingUp = false;
    socketQueuedBytes = sink.queuedBytes(now);
    takenOffset = frameOffset;
    takenBytes = readBytes;
    takenFrames = readFrames;
    if (refused) return Pumped.FRAME_REFUSED;
    if (endNow && !endQueued && readFrames == published) {
      endQueued = true;
      if (!sink.send(endMarker)) return Pumped.END_REFUSED;
    }
    return Pumped.SENT;
  }

  /** [event thread] Whether the end marker has gone to the sink. */
  boolean endQueued() {
    return endQueued;
  }

  /**
   * [event thread] How long the thread may sleep after a tick: while the
   * live audio streams, until the next cut's audio should have come (a
   * little after its last frame is due); while a replay catches up, the
   * sink still holds audio or the marker has not left, TICK_MILLIS; else
   * WATCH_MILLIS, asleep, so that the next frame or stop wakes it.
   */
  long nextTick(long now, boolean endSent) {
    boolean streaming = !endQueued && now - lastAudioNanos < idleNanos;
    boolean busy = publishedFrames > readFrames || socketQueuedBytes > 0 || replaying() || (endQueued && !endSent)
        || streaming;
    if (!busy && !endQueued) {
      // Then a frame or a stop after this look wakes the thread; one that
      // came between the look and here is seen now.
      asleep = true;
      busy = publishedFrames > readFrames || endAsked;
      if (busy) asleep = false;
    }
    if (!busy) return WATCH_MILLIS;
    if (!streaming || messageBytes == 0 || replaying() || catchingUp || heldBack) return TICK_MILLIS;
    return Math.max(TICK_MILLIS, missingBytes * 1000 / byteRate + LATE_FRAME_MILLIS);
  }

  /** [warm-up thread] Takes every published frame as sent, sending none. */
  void takeAll() {
    readFrames = publishedFrames;
    frameOffset = 0;
    takenOffset = 0;
    readBytes = writtenBytes;
    takenBytes = readBytes;
    takenFrames = readFrames;
  }

  /**
   * [event thread, once the session has ended] The ring goes back for the
   * service's next session: this thread reads it no more, and the caller
   * writes it no more, as it is closed and the service's next start, under
   * the plug-in's lock, comes after any frame still on its way in.
   */
  void giveBackRing() {
    if (ring != null && ringUse.getAndSet(GIVEN_BACK) != GIVEN_BACK) ring.giveBack(spare);
  }

  /**
   * [caller thread, closed] A replacing start's: the ring goes back for the
   * start that replaces this session if the event thread has never read it
   * (the session never opened), and the event thread then never will.
   */
  void giveBackUnreadRing() {
    if (ring != null && ringUse.compareAndSet(UNREAD, GIVEN_BACK)) ring.giveBack(spare);
  }
}
