package io.zorvan.rte.extension.halvex.bench;

// Loads the plug-in from Java, so the VM runs its JNI_OnLoad with the
// application's class loader, as System.loadLibrary in an app does.
public final class PluginLoader {
    private PluginLoader() {}

    public static void load(String path) { System.load(path); }
}
