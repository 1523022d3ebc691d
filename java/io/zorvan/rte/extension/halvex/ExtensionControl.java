package io.zorvan.rte.extension.halvex;

/**
 * The way back into the plug-in: every event goes to the host from here.
 * Thread rule: the layer fires every event on its event thread.
 */
public final class ExtensionControl {
  static final String PROVIDER = "Halvex";
  static final String EXTENSION = "ASR_EVAL";

  private ExtensionControl() {}

  public static native void nativeFireEvent(
      String provider, String extension, String key, String value);

  /** Fires one event of the speech filter; never throws. */
  static void fire(String key, String value) {
    try {
      nativeFireEvent(PROVIDER, EXTENSION, key, value);
    } catch (Throwable t) {
      // The plug-in is not loaded: nobody to tell.
    }
  }
}
