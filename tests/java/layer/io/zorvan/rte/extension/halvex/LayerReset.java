package io.zorvan.rte.extension.halvex;

import java.util.ArrayList;
import java.util.List;
import org.junit.rules.ExternalResource;

/**
 * Each test starts from a quiet layer: no session open, no setting or extras
 * left by the test before, no event of it still to come.
 */
final class LayerReset extends ExternalResource {
  private static final String SETTINGS = "io.zorvan.halvex.";

  @Override
  protected void before() throws Throwable {
    quiet();
  }

  @Override
  protected void after() {
    try {
      quiet();
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }

  private static void quiet() throws InterruptedException {
    List<String> settings = new ArrayList<>();
    for (String name : System.getProperties().stringPropertyNames()) {
      if (name.startsWith(SETTINGS)) settings.add(name);
    }
    for (String name : settings) System.clearProperty(name);
    HalvexHelper.setSessionExtras("");
    HalvexHelper.setLayerSettings(null);
    HalvexHelper.cancelSessions("test over");
    // The closings are fired on the event thread: once it has run what was
    // posted before, they have come.
    Sessions.eventThreadCaughtUp(10000);
    ExtensionControl.take();
  }
}
