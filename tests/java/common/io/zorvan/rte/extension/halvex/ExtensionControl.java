package io.zorvan.rte.extension.halvex;

/** Declares the native the app's speech clients fire their results through. */
public final class ExtensionControl {
  private ExtensionControl() {}

  public static native void nativeFireEvent(
      String provider, String extension, String key, String value);
}
