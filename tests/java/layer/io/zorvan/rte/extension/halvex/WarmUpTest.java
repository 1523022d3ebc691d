package io.zorvan.rte.extension.halvex;

import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertSame;

import java.util.concurrent.Executor;
import org.junit.Test;

/** The load's work: each service's first ring ready for its first start. */
public final class WarmUpTest {
  private static final Executor NOWHERE = new Executor() {
    @Override
    public void execute(Runnable task) {}
  };

  private static FrameRing firstStartsRing(ServiceSlot service) {
    return new AudioHandoff(Settings.current(), 16000, "", service.spareRing, NOWHERE, null, null).ring();
  }

  @Test
  public void eachServicesRingIsTheOneItsFirstStartTakes() {
    ServiceSlot asr = new ServiceSlot("asr");
    ServiceSlot eval = new ServiceSlot("eval");
    WarmUp.prepareRings(Settings.current(), asr, eval);
    FrameRing asrRing = asr.spareRing.get();
    FrameRing evalRing = eval.spareRing.get();
    assertNotNull(asrRing);
    assertNotNull(evalRing);
    assertSame(asrRing, firstStartsRing(asr));
    assertSame(evalRing, firstStartsRing(eval));
  }

  @Test
  public void theWarmUpThreadPreparesTheRingsSoonAfterTheLoad() throws Exception {
    ServiceSlot asr = new ServiceSlot("asr");
    ServiceSlot eval = new ServiceSlot("eval");
    WarmUp.start(asr, eval);
    long deadline = System.currentTimeMillis() + 60000;
    while ((asr.spareRing.get() == null || eval.spareRing.get() == null) && System.currentTimeMillis() < deadline) {
      Thread.sleep(5);
    }
    FrameRing ring = asr.spareRing.get();
    assertNotNull(ring);
    assertNotNull(eval.spareRing.get());
    assertSame(ring, firstStartsRing(asr));
  }
}
