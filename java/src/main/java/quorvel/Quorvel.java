package quorvel;

import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Map;
import java.util.Objects;

/**
 * Loads the native libraries: the Java bridge {@code libquorvel_jni} and the SDK library {@code libquorvel}.
 *
 * <p>Threads: call a {@code load} method once, before any client is created; it is safe to call it again (from
 * any thread) and later calls return at once once a load has succeeded. After that, clients may be created and
 * used from any thread.
 *
 * <p>Logs: a client created with logging on writes a log file "quorvel-yyyyMMdd.log" into a "Logs" folder next to
 * the running program, which for a Java application is the JVM's {@code bin} folder; when that folder is not
 * writable, into "Quorvel/QuorvelApp/Logs" under the user's data folder ({@code $XDG_DATA_HOME}, else
 * {@code ~/.local/share}; on macOS {@code ~/Library/Application Support}).
 */
public final class Quorvel {
    private static final Object LOCK = new Object();
    private static volatile boolean loaded;

    private Quorvel() {}

    /**
     * Loads the bridge from {@code bridgeLibrary} and the SDK library from {@code sdkLibrary}.
     *
     * @throws QuorvelException with code {@link QuorvelException#LOAD_FAILED} and the bridge's message when a
     *     library cannot be loaded or the SDK library lacks a function
     */
    public static void load(Path sdkLibrary, Path bridgeLibrary) {
        Objects.requireNonNull(sdkLibrary, "sdkLibrary");
        Objects.requireNonNull(bridgeLibrary, "bridgeLibrary");
        synchronized (LOCK) {
            if (loaded) {
                return;
            }
            try {
                System.load(bridgeLibrary.toAbsolutePath().toString());
            } catch (UnsatisfiedLinkError e) {
                throw new QuorvelException(QuorvelException.LOAD_FAILED,
                        "the Java bridge could not be loaded: " + e.getMessage());
            }
            bind(sdkLibrary.toAbsolutePath().toString());
        }
    }

    /**
     * Loads both libraries from {@code java.library.path}: the bridge by the name {@code quorvel_jni}, the SDK
     * library from the first folder of that path holding it, else by its plain file name through the system's
     * library search ({@code LD_LIBRARY_PATH} and the loader's cache).
     *
     * @throws QuorvelException as {@link #load(Path, Path)}
     */
    public static void load() {
        synchronized (LOCK) {
            if (loaded) {
                return;
            }
            try {
                System.loadLibrary("quorvel_jni");
            } catch (UnsatisfiedLinkError e) {
                throw new QuorvelException(QuorvelException.LOAD_FAILED,
                        "the Java bridge could not be loaded: " + e.getMessage());
            }
            String fileName = System.mapLibraryName("quorvel");
            String sdkLibrary = fileName;
            for (String folder : System.getProperty("java.library.path", "").split(File.pathSeparator)) {
                if (!folder.isEmpty() && Files.isRegularFile(Path.of(folder, fileName))) {
                    sdkLibrary = Path.of(folder, fileName).toAbsolutePath().toString();
                    break;
                }
            }
            bind(sdkLibrary);
        }
    }

    /** Whether a {@code load} has succeeded in this process. */
    public static boolean isLoaded() {
        return loaded;
    }

    /**
     * The SDK library's version, for example "1.19.1".
     *
     * @throws IllegalStateException when the libraries are not loaded
     */
    public static String version() {
        requireLoaded();
        Map<String, Object> reply = Reply.ok(NativeBridge.version());
        String version = Reply.optionalString(reply, "version");
        if (version == null) {
            throw Reply.invalid("\"version\" is null");
        }
        return version;
    }

    static void requireLoaded() {
        if (!loaded) {
            throw new IllegalStateException("Quorvel.load has not succeeded yet.");
        }
    }

    private static void bind(String sdkLibrary) {
        String message;
        try {
            message = NativeBridge.load(sdkLibrary);
        } catch (UnsatisfiedLinkError e) {
            // The file given as the bridge opened but does not implement the native methods.
            throw new QuorvelException(QuorvelException.LOAD_FAILED,
                    "the Java bridge could not be loaded: " + e.getMessage());
        }
        if (message == null) {
            throw new QuorvelException(QuorvelException.LOAD_FAILED, "the library could not be loaded");
        }
        if (!message.isEmpty()) {
            throw new QuorvelException(QuorvelException.LOAD_FAILED, message);
        }
        loaded = true;
    }
}
