package android.app;

/** Stand-in of the Android application object. */
public class Application {}
