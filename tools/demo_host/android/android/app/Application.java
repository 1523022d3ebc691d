package android.app;

/** Desktop stand-in of the Android application object. */
public class Application {}
