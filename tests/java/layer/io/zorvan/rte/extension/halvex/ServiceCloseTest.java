package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.util.List;
import org.junit.Rule;
import org.junit.Test;

/** A session the service ends: its error and its close are the session's cause. */
public final class ServiceCloseTest {
  @Rule public final LayerReset reset = new LayerReset();

  @Test
  public void theServicesErrorAndItsCloseAreTheSessionsCause() throws Exception {
    try (WsServer service = new WsServer(WsServer.Mode.PUSH)) {
      Sessions.startAsr(service.url());
      assertEquals("the session opened", 1, service.messages(1, 5000).size());
      String error = "{\"type\":\"error\",\"message\":\"decoder crashed\"}";
      service.push(WsServer.textFrame(error));
      service.push(WsServer.closeFrame(1011, "faulty"));
      List<ExtensionControl.Event> events = ExtensionControl.await(2, 5000);
      assertTrue("the service's error, then its close as the cause: " + events, events.size() == 2
          && events.get(0).key.equals("error") && events.get(0).value.equals(error)
          && events.get(1).key.equals("asr_closed") && events.get(1).value.equals("{\"code\":1011,\"reason\":\"faulty\"}"));
      // The service waits for the reply to its close frame, and gets it.
      assertEquals("the reply to the service's close", 1000, service.clientCloseCode(5000));
    }
  }
}
