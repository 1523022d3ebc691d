package io.zorvan.rte.extension.halvex.bench;

import java.io.File;
import java.io.FileNotFoundException;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.ArrayList;
import java.util.List;

// The shipped Java layer beside the benchmarks' no-op helper. Both have the
// same class names, so the shipped one gets a class loader of its own whose
// parent is the platform loader: it never sees the no-op classes on the
// application class path, and the plug-in, bound to those, never sees it.
public final class ShippedLayer {
    private ShippedLayer() {}

    // The shipped HalvexHelper, initialised as the plug-in's binding would
    // initialise it, from the jars of `classPath` (':'-separated).
    public static Class<?> load(String classPath) throws Exception {
        return Class.forName("io.zorvan.rte.extension.halvex.HalvexHelper", true, loader(classPath));
    }

    // A class loader of the shipped layer's jars, with nothing of it loaded yet.
    public static ClassLoader loader(String classPath) throws Exception {
        List<URL> urls = new ArrayList<>();
        for (String path : classPath.split(":")) {
            if (path.isEmpty()) continue;
            File jar = new File(path);
            if (!jar.isFile()) throw new FileNotFoundException(path);
            urls.add(jar.toURI().toURL());
        }
        return new URLClassLoader(urls.toArray(new URL[0]), ClassLoader.getPlatformClassLoader());
    }

    // The layer's way back into the plug-in, from the same loader; the
    // benchmark gives it a native of its own, as the plug-in is bound to the
    // no-op classes.
    public static Class<?> control(Class<?> helper) throws Exception {
        return Class.forName(
                "io.zorvan.rte.extension.halvex.ExtensionControl", true, helper.getClassLoader());
    }

    // A copy of the plug-in loaded from the shipped layer's own loader, through
    // its ExtensionManager, so the copy binds the shipped HalvexHelper as an
    // app's plug-in binds the app's layer.
    public static void loadPlugin(Class<?> helper, String path) throws Exception {
        loadPlugin(helper.getClassLoader(), path);
    }

    // The same from `loader`, as an app's first call: the plug-in's load
    // initialises the layer.
    public static void loadPlugin(ClassLoader loader, String path) throws Exception {
        Class<?> manager =
                Class.forName("io.zorvan.rte.extension.halvex.ExtensionManager", true, loader);
        manager.getMethod("load", String.class).invoke(null, path);
    }
}
