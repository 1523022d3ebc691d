package io.zorvan.rte.extension.halvex;

/**
 * What a service message says: only the "type" member of its top-level
 * object counts, never text further in. A message that is not, as a whole,
 * one strict JSON text whose top is an object says nothing.
 *
 * Thread rule: any thread; no state.
 */
final class ServiceMessage {
  private ServiceMessage() {}

  /**
   * [any thread] The top-level "endMillis" when it is a number from 0 up,
   * rounded toward 0 (at most Long.MAX_VALUE), else -1.
   */
  static long endMillis(String text) {
    String n = JsonText.topLevelNumber(text, "endMillis");
    if (n == null || n.startsWith("-")) return -1;
    try {
      return n.matches("[0-9]{1,18}") ? Long.parseLong(n) : (long) Double.parseDouble(n);
    } catch (NumberFormatException e) {
      return -1;
    }
  }

  /** [any thread] The top-level "type" when it is a string, else null. */
  static String type(String text) {
    return JsonText.topLevelString(text, "type");
  }
}
