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

  /** [any thread] The top-level "type" when it is a string, else null. */
  static String type(String text) {
    return JsonText.topLevelString(text, "type");
  }
}
