package android.app;

// Just enough of the Android runtime for the plug-in to find its application.
public final class ActivityThread {
    private static final ActivityThread current = new ActivityThread();
    private final Application application = new Application();

    public static ActivityThread currentActivityThread() { return current; }

    public Application getApplication() { return application; }
}
