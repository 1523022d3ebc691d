package io.zorvan.rte.extension.halvex;

/** The little JSON the Java layer writes. */
final class Json {
  private Json() {}

  static String quote(String s) {
    StringBuilder b = new StringBuilder(s.length() + 2).append('"');
    for (int i = 0; i < s.length(); i++) {
      char c = s.charAt(i);
      switch (c) {
        case '"': b.append("\\\""); break;
        case '\\': b.append("\\\\"); break;
        case '\n': b.append("\\n"); break;
        case '\r': b.append("\\r"); break;
        case '\t': b.append("\\t"); break;
        default:
          if (c < 0x20) {
            b.append(String.format("\\u%04x", (int) c));
          } else {
            b.append(c);
          }
      }
    }
    return b.append('"').toString();
  }

  /** Builds one JSON object in insertion order. */
  static final class Obj {
    private final StringBuilder b = new StringBuilder("{");

    Obj put(String key, String value) {
      return raw(key, quote(value));
    }

    Obj put(String key, boolean value) {
      return raw(key, Boolean.toString(value));
    }

    Obj put(String key, long value) {
      return raw(key, Long.toString(value));
    }

    Obj raw(String key, String json) {
      if (b.length() > 1) b.append(',');
      b.append(quote(key)).append(':').append(json);
      return this;
    }

    /** Appends the members of another object's JSON text; empty or blank adds nothing. */
    Obj members(String objectJson) {
      String body = objectJson == null ? "" : objectJson.trim();
      if (body.startsWith("{") && body.endsWith("}")) body = body.substring(1, body.length() - 1).trim();
      if (!body.isEmpty()) {
        if (b.length() > 1) b.append(',');
        b.append(body);
      }
      return this;
    }

    @Override
    public String toString() {
      return b + "}";
    }
  }
}
