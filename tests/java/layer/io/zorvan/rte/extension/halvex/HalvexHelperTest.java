package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import java.net.InetAddress;
import java.net.ServerSocket;
import java.nio.ByteBuffer;
import java.util.List;
import org.junit.Rule;
import org.junit.Test;

/** The app's calls: the frames that reached the layer, and the settings it sets. */
public final class HalvexHelperTest {
  @Rule public final LayerReset reset = new LayerReset();

  // A service that takes the connection and never answers the upgrade.
  private static ServerSocket mute() throws Exception {
    return new ServerSocket(0, 50, InetAddress.getByName("127.0.0.1"));
  }

  private static void send(int frames, boolean asr) {
    ByteBuffer frame = ByteBuffer.allocateDirect(320);
    for (int i = 0; i < frames; i++) {
      frame.clear();
      if (asr) {
        HalvexHelper.sendAsrAudioFrame(frame);
      } else {
        HalvexHelper.sendEvalAudioFrame(frame);
      }
    }
  }

  private static void start(ServerSocket service, boolean asr) {
    String url = "ws://127.0.0.1:" + service.getLocalPort() + "/";
    if (asr) {
      HalvexHelper.initAsr("k", "s", url);
      HalvexHelper.startAsr("", "en", "pcm", "16k", "", false, false, "", "");
    } else {
      HalvexHelper.initEval(url);
      HalvexHelper.startEval("", "en", "k", "", "", "pcm", "x", "");
    }
  }

  @Test
  public void receivedFramesIsTheMostOfTheOpenSessionsAndZeroWithoutOne() throws Exception {
    assertEquals(0, HalvexHelper.receivedFrames());
    try (ServerSocket asr = mute(); ServerSocket eval = mute()) {
      start(asr, true);
      send(5, true);
      assertEquals(5, HalvexHelper.receivedFrames());
      start(eval, false);
      send(3, false);
      assertEquals(5, HalvexHelper.receivedFrames());
      send(4, false);
      assertEquals(7, HalvexHelper.receivedFrames());
      // A new session counts from 0.
      start(eval, false);
      assertEquals(5, HalvexHelper.receivedFrames());
      HalvexHelper.cancelSessions("done");
      assertEquals(0, HalvexHelper.receivedFrames());
    }
  }

  @Test
  public void theAppsSettingsHoldForTheSessionsStartedAfterThem() throws Exception {
    assertTrue(HalvexHelper.setLayerSettings("{\"maxQueuedAudioSeconds\": 1}"));
    try (ServerSocket service = mute()) {
      start(service, true);
      // 1 s at 16 kHz: 100 frames of 10 ms fit, the next one fails the session.
      send(100, true);
      assertEquals(1000, HalvexHelper.pendingAudioMillis());
      SpeechSession first = HalvexHelper.ASR.open();
      assertNotNull(first);
      send(1, true);
      long deadline = System.currentTimeMillis() + 10000;
      while (HalvexHelper.ASR.open() != null && System.currentTimeMillis() < deadline) Thread.sleep(5);
      assertNull("past 1 s the session failed", HalvexHelper.ASR.open());
      assertTrue(HalvexHelper.setLayerSettings(null));
      start(service, true);
      send(200, true);
      assertEquals("the default of 30 s again", 2000, HalvexHelper.pendingAudioMillis());
    }
    assertFalse(HalvexHelper.setLayerSettings("{\"maxQueuedAudioSecs\": 1}"));
  }

  // Past OkHttp's largest timeout (2^31 - 1 ms), OkHttp would refuse the
  // client, and the session would never connect nor fail.
  @Test
  public void settingsPastTheirRangeStillMakeASessionThatConnects() throws Exception {
    assertTrue(HalvexHelper.setLayerSettings(
        "{\"connectTimeoutSeconds\": 9.3e15, \"pingIntervalSeconds\": 3000000, \"maxQueuedAudioSeconds\": 9.3e15}"));
    try (WsServer service = new WsServer(WsServer.Mode.KEEP)) {
      Sessions.startAsr(service.url());
      send(3, true);
      // Less than a message: it goes once the frames have paused.
      List<byte[]> got = service.messages(2, 10000);
      assertEquals("the options and the three frames", 2, got.size());
      assertEquals(960, got.get(1).length);
    }
  }
}
