package io.zorvan.rte.extension.halvex;

/**
 * Loads the plug-in and hands it the context it holds. Thread rule: the
 * app's, once, before the host uses the plug-in.
 */
public final class ExtensionManager {
  private ExtensionManager() {}

  public static native void nativeInitialize(Object context);

  /**
   * Loads the plug-in from this class, so the VM binds it to the app's class
   * loader: JNI_OnLoad then finds HalvexHelper, and the natives declared here
   * resolve. An empty path loads it by name from java.library.path.
   */
  public static void load(String path) {
    if (path == null || path.isEmpty()) {
      System.loadLibrary("ZorvanHalvexExtension");
    } else {
      System.load(path);
    }
  }
}
