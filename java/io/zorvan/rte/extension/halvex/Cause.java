package io.zorvan.rte.extension.halvex;

/**
 * Why the layer ended a session, as the stable "cause" key of its "error"
 * event, and whether a new session (or a new connection) may get further.
 * One per row of the failure table on docs/java-layer.md, which a test holds
 * to this list. An app treats a key it does not know as not worth a retry.
 *
 * Thread rule: immutable.
 */
enum Cause {
  DEAD_LINK("dead_link", true),
  SLOW_LINK("slow_link", false),
  NO_ANSWER("no_answer", false),
  QUEUE_FULL("queue_full", false),
  LOST("lost", true),
  GOING_AWAY("going_away", true),
  CLOSED("closed", false),
  PROTOCOL("protocol", false),
  UNOFFERED_EXTENSION("unoffered_extension", false),
  INCOMING_CAP("incoming_cap", false),
  REFUSED("refused", false),
  REDIRECT("redirect", false),
  TLS_UNTRUSTED("tls_untrusted", false),
  TLS_WRONG_NAME("tls_wrong_name", false),
  TLS_FAILED("tls_failed", false),
  CLEARTEXT("cleartext", false),
  PLACEHOLDER_HOST("placeholder_host", false),
  BAD_ENDPOINT("bad_endpoint", false),
  UNKNOWN_HOST("unknown_host", true),
  CONNECT_REFUSED("connect_refused", true),
  CONNECT_TIMEOUT("connect_timeout", true),
  CONNECT_FAILED("connect_failed", false),
  OUT_OF_MEMORY("out_of_memory", false),
  BAD_OPTIONS("bad_options", false);

  final String key;
  final boolean retryable;

  Cause(String key, boolean retryable) {
    this.key = key;
    this.retryable = retryable;
  }
}
