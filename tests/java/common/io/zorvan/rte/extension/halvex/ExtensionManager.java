package io.zorvan.rte.extension.halvex;

/** Declares the native that hands the library the context it holds. */
public final class ExtensionManager {
  private ExtensionManager() {}

  public static native void nativeInitialize(Object context);
}
