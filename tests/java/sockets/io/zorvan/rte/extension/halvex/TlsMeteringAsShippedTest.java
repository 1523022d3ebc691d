package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertSame;
import static org.junit.Assert.fail;

import okhttp3.OkHttpClient;
import org.junit.Test;

/**
 * The layer as an app ships it, on a class path without the desktop source
 * set: it holds none of it, and wss:// keeps OkHttp's own TLS sockets, the
 * records counted below them.
 */
public final class TlsMeteringAsShippedTest {
  @Test
  public void theShippedLayerHoldsNoDesktopClass() {
    try {
      Class.forName("io.zorvan.rte.extension.halvex.MeteredTlsSocketFactory");
      fail("the desktop TLS sockets are on the shipped class path");
    } catch (ClassNotFoundException e) {
      // As in an app.
    }
  }

  @Test
  public void wssKeepsOkHttpsOwnTlsSocketsAndTheRecordsCounted() throws Exception {
    OkHttpClient.Builder builder = new OkHttpClient.Builder();
    IncomingCap incoming = new IncomingCap(8);
    assertSame(builder, TlsMetering.over(builder, incoming, true));
    String own = builder.build().sslSocketFactory().getClass().getName();
    assertFalse(own, own.startsWith("io.zorvan."));
    MeteredBytes.Outcome counted = MeteredBytes.read(incoming, "16 03 01 00 04 *4", MeteredBytes.Split.WHOLE);
    assertFalse("the records count", counted.tripped == null);
  }
}
