package io.zorvan.rte.extension.halvex.test.own;

/**
 * Calls System.load from the class loader it was defined by (OwnLoader makes
 * one), so the library belongs to that loader. Kept off the class path, so no
 * other loader defines it first.
 */
public final class LibraryLoader {
  private LibraryLoader() {}

  public static void load(String path) {
    System.load(path);
  }
}
