package io.zorvan.rte.extension.halvex.test;

import java.io.File;
import java.lang.ref.WeakReference;
import java.net.URL;
import java.net.URLClassLoader;

/**
 * Loads the plug-in from a class loader of its own, as an app does that loads
 * it through a plug-in loader. Once dropped, nothing keeps that loader: the
 * collector takes it and the VM unloads the library with it.
 */
public final class OwnLoader {
  private OwnLoader() {}

  private static URLClassLoader loader;
  private static WeakReference<ClassLoader> dropped = new WeakReference<>(null);

  /**
   * A new loader over `jar` (LibraryLoader only) loads `library`. With
   * `seesClassPath` it delegates to this class path (HalvexHelper,
   * ActivityThread); else it sees only the JDK, and the library binds nothing.
   */
  public static synchronized void load(String jar, String library, boolean seesClassPath)
      throws Exception {
    URLClassLoader l = new URLClassLoader(new URL[] {new File(jar).toURI().toURL()},
        seesClassPath ? OwnLoader.class.getClassLoader() : null);
    Class<?> c = Class.forName("io.zorvan.rte.extension.halvex.test.own.LibraryLoader", true, l);
    c.getMethod("load", String.class).invoke(null, library);
    loader = l;
  }

  /** Forgets the loader; collected() tells when it is gone. */
  public static synchronized void drop() {
    dropped = new WeakReference<>(loader);
    loader = null;
  }

  public static synchronized boolean collected() {
    return dropped.get() == null;
  }
}
