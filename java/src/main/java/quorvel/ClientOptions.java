package quorvel;

import java.util.LinkedHashMap;
import java.util.Map;

/**
 * The options of a {@link QuorvelClient}. Immutable; build with {@link #builder()}.
 *
 * <pre>{@code
 * ClientOptions options = ClientOptions.builder()
 *         .licenseKey("customer-license-key")
 *         .serverEndpoint("https://usage.example.org")
 *         .enableLogging(true)
 *         .build();
 * }</pre>
 */
public final class ClientOptions {
    private final String licenseKey;
    private final String serverEndpoint;
    private final String apiKey;
    private final String productId;
    private final boolean enableLogging;

    private ClientOptions(Builder builder) {
        this.licenseKey = builder.licenseKey;
        this.serverEndpoint = builder.serverEndpoint;
        this.apiKey = builder.apiKey;
        this.productId = builder.productId;
        this.enableLogging = builder.enableLogging;
    }

    public static Builder builder() {
        return new Builder();
    }

    /** The customer's account key sent with every report and query, as given (not trimmed); null when unset. */
    public String licenseKey() {
        return licenseKey;
    }

    /** The server's base URL ("/api" is appended when it does not end in it); null for the configured default. */
    public String serverEndpoint() {
        return serverEndpoint;
    }

    /** The product's API key; null to take it from the settings files. */
    public String apiKey() {
        return apiKey;
    }

    /** The product identifier; null when unset. */
    public String productId() {
        return productId;
    }

    /** Whether the client writes a log file and uploads its Error entries. */
    public boolean enableLogging() {
        return enableLogging;
    }

    /** The options JSON of {@code qv_client_create}; unset options are left out, so they keep their defaults. */
    String toJson() {
        Map<String, Object> json = new LinkedHashMap<>();
        if (licenseKey != null) {
            json.put("licenseKey", licenseKey);
        }
        if (serverEndpoint != null) {
            json.put("serverEndpoint", serverEndpoint);
        }
        if (apiKey != null) {
            json.put("apiKey", apiKey);
        }
        if (productId != null) {
            json.put("productId", productId);
        }
        if (enableLogging) {
            json.put("enableLogging", Boolean.TRUE);
        }
        return Json.write(json);
    }

    /** Keys are shown masked: their first and last four characters, or "****" when they are that short. */
    @Override
    public String toString() {
        return "ClientOptions{licenseKey=" + mask(licenseKey) + ", serverEndpoint=" + serverEndpoint
                + ", apiKey=" + mask(apiKey) + ", productId=" + productId + ", enableLogging=" + enableLogging
                + "}";
    }

    private static String mask(String key) {
        if (key == null) {
            return "null";
        }
        int length = key.codePointCount(0, key.length());
        if (length <= 8) {
            return "****";
        }
        int headEnd = key.offsetByCodePoints(0, 4);
        int tailStart = key.offsetByCodePoints(0, length - 4);
        return key.substring(0, headEnd) + "..." + key.substring(tailStart);
    }

    /** Builds {@link ClientOptions}; every option is optional. Not for use by several threads at once. */
    public static final class Builder {
        private String licenseKey;
        private String serverEndpoint;
        private String apiKey;
        private String productId;
        private boolean enableLogging;

        private Builder() {}

        public Builder licenseKey(String licenseKey) {
            this.licenseKey = licenseKey;
            return this;
        }

        public Builder serverEndpoint(String serverEndpoint) {
            this.serverEndpoint = serverEndpoint;
            return this;
        }

        public Builder apiKey(String apiKey) {
            this.apiKey = apiKey;
            return this;
        }

        public Builder productId(String productId) {
            this.productId = productId;
            return this;
        }

        public Builder enableLogging(boolean enableLogging) {
            this.enableLogging = enableLogging;
            return this;
        }

        public ClientOptions build() {
            return new ClientOptions(this);
        }
    }
}
