package quorvel;

/**
 * An operation of the SDK failed: the SDK library answered {@code "ok":false}, gave no answer, or could not be
 * loaded.
 *
 * <p>{@link #getCode()} is the SDK's error code, passed through unchanged: for example {@code "InvalidArgument"},
 * {@code "InvalidHandle"}, {@code "InvalidLicense"}, {@code "InvalidBatch"}, {@code "NetworkError"},
 * {@code "RateLimited"}, {@code "ServerError"}, {@code "Unauthorized"}, {@code "AccessDenied"},
 * {@code "Exception"}, or a code the server sent. The Java side adds three codes of its own:
 * {@link #LOAD_FAILED}, {@link #NO_REPLY} and {@link #INVALID_REPLY}.
 */
public class QuorvelException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    /** The bridge or the SDK library could not be loaded; the message says why. */
    public static final String LOAD_FAILED = "LoadFailed";
    /** The SDK library returned no reply (it could not allocate one, or the library is not loaded). */
    public static final String NO_REPLY = "NoReply";
    /** The SDK library's reply was not the JSON it should be. */
    public static final String INVALID_REPLY = "InvalidReply";

    /** The SDK's error code, or null. */
    private final String code;

    /**
     * @param code the error code; may be null when the SDK gave none
     * @param message the error message; may be null when the SDK gave none
     */
    public QuorvelException(String code, String message) {
        super(message);
        this.code = code;
    }

    /** {@return the error code, or null when the SDK gave none} */
    public String getCode() {
        return code;
    }

    /**
     * Whether sending the same events again later may succeed: true for the codes {@code "NetworkError"},
     * {@code "ServerError"} and {@code "RateLimited"}. Re-send with the same event ids, so that nothing is counted
     * twice.
     *
     * @return whether the refusal is one that may pass later
     */
    public boolean isRetryable() {
        return UsageReportResult.isRetryableCode(code);
    }
}
