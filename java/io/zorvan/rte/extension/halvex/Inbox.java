package io.zorvan.rte.extension.halvex;

/**
 * The bound on the messages a connection has read and the event thread has
 * not yet delivered, in count and bytes: past it OkHttp's reader waits, so
 * TCP pushes the service back instead of the heap filling. One message always
 * fits, so none larger than the byte bound stalls.
 *
 * Thread rule: `admit` runs on OkHttp's reader thread and may wait;
 * `delivered` and `close` on the event thread; `pending` on any. All under
 * the inbox's own lock.
 */
final class Inbox {
  private final long maxMessages;
  private final long maxBytes;
  private long messages;
  private long bytes;
  private boolean closed;

  Inbox(long maxMessages, long maxBytes) {
    this.maxMessages = maxMessages;
    this.maxBytes = maxBytes;
  }

  /**
   * [OkHttp's reader thread] Waits while the bound is reached; true once the
   * message of `size` bytes is counted in, false once the inbox is closed.
   */
  synchronized boolean admit(long size) {
    while (!closed && messages > 0 && (messages >= maxMessages || bytes + size > maxBytes)) {
      try {
        wait();
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
        return false;
      }
    }
    if (closed) return false;
    messages++;
    bytes += size;
    return true;
  }

  /** [event thread] One message of `size` bytes was handed on: the reader may go on. */
  synchronized void delivered(long size) {
    messages--;
    bytes -= size;
    notifyAll();
  }

  /** [event thread] Admits nothing more, and lets a waiting reader go. */
  synchronized void close() {
    closed = true;
    notifyAll();
  }

  /** [any thread] Messages admitted and not yet delivered. */
  synchronized long pending() {
    return messages;
  }
}
