package io.zorvan.rte.extension.halvex;

import java.nio.ByteBuffer;
import java.util.concurrent.Callable;
import java.util.concurrent.atomic.AtomicReference;

/**
 * One service's last session: open until it has fired its closing event
 * (it then leaves by itself), and fed with audio until it is stopped; and
 * the ring a finished session left for the next. A new start cancels the
 * open session before the new one's first step is posted, so its closing
 * event comes before any event of the new one, and nothing of it after.
 *
 * Thread rule: any thread; `send` on the audio thread, the rest on the
 * plug-in's command thread or the app's, one at a time per service under
 * the plug-in's lock, except cancel, which may come from anywhere.
 */
final class ServiceSlot {
  private final String name;
  private final AtomicReference<SpeechSession> open = new AtomicReference<SpeechSession>();
  private final AtomicReference<SpeechSession> fed = new AtomicReference<SpeechSession>();
  // A finished session's ring, for the next one.
  final AtomicReference<FrameRing> spareRing = new AtomicReference<FrameRing>();

  ServiceSlot(String name) {
    this.name = name;
  }

  // A start is all or nothing: if it throws before its session exists (no
  // heap), the session it replaces still gets its closing.
  void start(String endpoint, Callable<String> options, int rate, String endMarker) {
    fed.set(null);
    SpeechSession replaced = open.getAndSet(null);
    SpeechSession s = null;
    try {
      s = SpeechSession.start(name, endpoint, options, rate, endMarker, open, spareRing, replaced);
    } finally {
      if (s == null && replaced != null) replaced.closeAsReplaced();
    }
    fed.set(s);
  }

  void stop() {
    SpeechSession s = fed.getAndSet(null);
    if (s != null) s.end();
  }

  void cancel(String reason) {
    fed.set(null);
    SpeechSession s = open.getAndSet(null);
    if (s != null) s.cancel(reason);
  }

  // The open session, if any, moves to a new connection.
  void networkChanged() {
    SpeechSession s = open.get();
    if (s != null) s.networkChanged();
  }

  // The session still fed with audio, if any, ends now; a stopped one is
  // waiting for its answer and keeps waiting.
  void endFed(String reason) {
    SpeechSession s = fed.getAndSet(null);
    if (s == null) return;
    open.compareAndSet(s, null);
    s.cancel(reason);
  }

  // [audio thread] A plain read and the session's own call: nothing else.
  void send(ByteBuffer frame) {
    SpeechSession s = fed.get();
    if (s != null) s.sendAudio(frame);
  }

  long pendingAudioMillis() {
    SpeechSession s = open.get();
    return s == null ? 0 : s.pendingAudioMillis();
  }

  long receivedFrames() {
    SpeechSession s = open.get();
    return s == null ? 0 : s.audio.receivedFrames();
  }

  /** The session open now (streaming or waiting for its answer), or null. */
  SpeechSession open() {
    return open.get();
  }

  /** The session fed with audio now, or null. */
  SpeechSession fed() {
    return fed.get();
  }
}
