package io.zorvan.rte.extension.halvex.test;

import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * Keeps every call the test HalvexHelper receives, with its arguments and a
 * copy of each buffer's bytes (the buffer is valid only during the call).
 * The accessors are small static methods so native test code reads them
 * with plain JNI calls.
 */
public final class Recorder {
  private Recorder() {}

  /** A buffer as it was during the call. */
  static final class Buffer {
    final byte[] bytes;
    final long capacity;
    final boolean direct;

    Buffer(ByteBuffer b) {
      ByteBuffer view = b.duplicate();
      view.clear();
      bytes = new byte[view.capacity()];
      view.get(bytes);
      capacity = b.capacity();
      direct = b.isDirect();
    }
  }

  static final class Call {
    final String method;
    final Object[] args;
    final long thread = Thread.currentThread().getId();

    Call(String method, Object[] args) {
      this.method = method;
      this.args = args;
    }
  }

  private static final List<Call> calls = new ArrayList<>();
  private static final Set<String> throwing = new HashSet<>();
  private static final Map<String, Integer> sleeps = new HashMap<>();
  private static final Set<String> parking = new HashSet<>();
  private static int parked;

  /** Called by every helper method; may park, sleep or throw as it was told. */
  public static void record(String method, Object... args) {
    Object[] kept = new Object[args.length];
    for (int i = 0; i < args.length; ++i) {
      kept[i] = args[i] instanceof ByteBuffer ? new Buffer((ByteBuffer) args[i]) : args[i];
    }
    boolean doThrow;
    Integer sleep;
    synchronized (Recorder.class) {
      calls.add(new Call(method, kept));
      doThrow = throwing.contains(method);
      sleep = sleeps.get(method);
      if (parking.contains(method)) park(method);
    }
    if (sleep != null) {
      try {
        Thread.sleep(sleep);
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      }
    }
    if (doThrow) throw new IllegalStateException("told to throw from " + method);
  }

  public static synchronized void throwFrom(String method, boolean enabled) {
    if (enabled) {
      throwing.add(method);
    } else {
      throwing.remove(method);
    }
  }

  /** ms <= 0 stops the sleeping. */
  public static synchronized void sleepIn(String method, int ms) {
    if (ms > 0) {
      sleeps.put(method, ms);
    } else {
      sleeps.remove(method);
    }
  }

  /** With Recorder's monitor held: waits until the method is released. */
  private static void park(String method) {
    ++parked;
    Recorder.class.notifyAll();
    try {
      while (parking.contains(method)) Recorder.class.wait();
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    } finally {
      --parked;
    }
  }

  /** The method waits after recording until releaseParked(). */
  public static synchronized void parkIn(String method) {
    parking.add(method);
  }

  /** Calls waiting in a parked method now. */
  public static synchronized int parkedCalls() {
    return parked;
  }

  /** Waits up to `ms` until at least `calls` calls are parked; whether they are. */
  public static synchronized boolean awaitParked(int calls, int ms)
      throws InterruptedException {
    long end = System.nanoTime() + ms * 1_000_000L;
    while (parked < calls) {
      long left = (end - System.nanoTime()) / 1_000_000L;
      if (left <= 0) return false;
      Recorder.class.wait(left);
    }
    return true;
  }

  /** Stops parking and lets every parked call return. */
  public static synchronized void releaseParked() {
    parking.clear();
    Recorder.class.notifyAll();
  }

  public static synchronized void clear() {
    calls.clear();
  }

  public static synchronized void reset() {
    calls.clear();
    throwing.clear();
    sleeps.clear();
    releaseParked();
  }

  public static synchronized int count() {
    return calls.size();
  }

  public static synchronized String method(int call) {
    return calls.get(call).method;
  }

  public static synchronized long thread(int call) {
    return calls.get(call).thread;
  }

  public static synchronized int argCount(int call) {
    return calls.get(call).args.length;
  }

  /** 0 null, 1 string, 2 boolean, 3 buffer, 4 number, 5 other object. */
  public static synchronized int argKind(int call, int arg) {
    Object a = calls.get(call).args[arg];
    if (a == null) return 0;
    if (a instanceof String) return 1;
    if (a instanceof Boolean) return 2;
    if (a instanceof Buffer) return 3;
    if (a instanceof Number) return 4;
    return 5;
  }

  public static synchronized String argText(int call, int arg) {
    return String.valueOf(calls.get(call).args[arg]);
  }

  public static synchronized boolean argFlag(int call, int arg) {
    return (Boolean) calls.get(call).args[arg];
  }

  public static synchronized long argNumber(int call, int arg) {
    return ((Number) calls.get(call).args[arg]).longValue();
  }

  public static synchronized byte[] argBytes(int call, int arg) {
    return ((Buffer) calls.get(call).args[arg]).bytes;
  }

  public static synchronized long argCapacity(int call, int arg) {
    return ((Buffer) calls.get(call).args[arg]).capacity;
  }

  public static synchronized boolean argDirect(int call, int arg) {
    return ((Buffer) calls.get(call).args[arg]).direct;
  }
}
