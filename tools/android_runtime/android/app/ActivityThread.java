package android.app;

/** Stand-in of the Android runtime's activity thread: one, with one application. */
public final class ActivityThread {
  private static final ActivityThread current = new ActivityThread();
  private final Application application = new Application();

  private ActivityThread() {}

  public static ActivityThread currentActivityThread() {
    return current;
  }

  public Application getApplication() {
    return application;
  }
}
