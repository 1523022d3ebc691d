package io.zorvan.rte.extension.halvex.test;

/**
 * Loads the plug-in the way an app does: System.load from a class of the
 * app's class loader, so JNI_OnLoad runs as the VM runs it and the natives of
 * class-path classes resolve to the library.
 */
public final class Loader {
  private Loader() {}

  public static void load(String path) {
    System.load(path);
  }
}
