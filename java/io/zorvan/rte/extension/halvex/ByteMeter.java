package io.zorvan.rte.extension.halvex;

/** [the thread that reads the socket] What one stream's reads count against the incoming cap. */
interface ByteMeter {
  /** The `n` bytes at `offset` of `b`, just read; throws when they cross the cap. */
  void read(byte[] b, int offset, int n) throws IncomingCap.MessageTooLarge;
}
