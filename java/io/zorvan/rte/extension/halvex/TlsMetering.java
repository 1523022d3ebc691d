package io.zorvan.rte.extension.halvex;

import okhttp3.OkHttpClient;

/**
 * Where wss:// meets the incoming cap. A desktop VM's class path may hold a
 * TLS socket factory (java/desktop/, never in an app) whose sockets hand
 * their decrypted input to the cap, which then follows the frames as over
 * ws://; it is found by name, so the layer an app ships holds no reference
 * to it. Without it (Android) the plain socket under TLS counts the records.
 *
 * Threads: the event thread, as a connection is made; the lookup is made
 * once, under the class's lock.
 */
final class TlsMetering {
  /** What the desktop factory offers. */
  interface Sockets {
    /**
     * [event thread] The builder with TLS sockets whose decrypted input
     * `incoming` meters (IncomingCap.meterAboveTls called), or unchanged
     * where they cannot be had.
     */
    OkHttpClient.Builder over(OkHttpClient.Builder builder, IncomingCap incoming);
  }

  private static final String DESKTOP_SOCKETS = "io.zorvan.rte.extension.halvex.MeteredTlsSocketFactory$Sockets";
  private static Sockets desktop;
  private static boolean looked;

  private TlsMetering() {}

  /** [event thread] The builder for a session, with TLS sockets of the desktop's own where there are some. */
  static OkHttpClient.Builder over(OkHttpClient.Builder builder, IncomingCap incoming, boolean https) {
    Sockets sockets = https ? desktop() : null;
    return sockets == null ? builder : sockets.over(builder, incoming);
  }

  private static synchronized Sockets desktop() {
    if (!looked) {
      looked = true;
      try {
        desktop = (Sockets) Class.forName(DESKTOP_SOCKETS).getDeclaredConstructor().newInstance();
      } catch (ReflectiveOperationException | RuntimeException | LinkageError e) {
        // Not on the class path (an app): the records are counted.
      }
    }
    return desktop;
  }
}
