package io.zorvan.rte.extension.halvex;

import java.util.Arrays;
import org.json.JSONException;
import org.json.JSONObject;
import org.json.JSONTokener;

/**
 * What a service message says: only the "type" member of its top-level
 * object counts, never text further in. A message that is not a JSON object
 * says nothing.
 */
final class ServiceMessage {
  private ServiceMessage() {}

  /** The top-level "type" when it is a string, else null. */
  static String type(String text) {
    String top = topLevel(text);
    if (top == null) return null;
    try {
      JSONTokener tokens = new JSONTokener(top);
      Object value = tokens.nextValue();
      if (!(value instanceof JSONObject) || tokens.nextClean() != 0) return null;
      Object type = ((JSONObject) value).opt("type");
      return type instanceof String ? (String) type : null;
    } catch (JSONException e) {
      return null;
    }
  }

  /**
   * The top-level object with every nested object or array replaced by 0, or
   * null when the text is not an object with balanced brackets. The parser
   * recurses per level, and a service may nest up to its message cap deep; a
   * single pass here does not.
   */
  static String topLevel(String text) {
    int start = 0;
    while (start < text.length() && Character.isWhitespace(text.charAt(start))) start++;
    if (start == text.length() || text.charAt(start) != '{') return null;
    StringBuilder top = new StringBuilder(Math.min(text.length(), 4096));
    // One bit per open level: set for an object, clear for an array.
    long[] objects = new long[4];
    int depth = 0;
    boolean inString = false;
    for (int i = start; i < text.length(); i++) {
      char c = text.charAt(i);
      if (inString) {
        if (c == '\\') {
          if (depth <= 1 && i + 1 < text.length()) top.append(c);
          i++;
          if (i >= text.length()) return null;
          c = text.charAt(i);
        } else if (c == '"') {
          inString = false;
        }
        if (depth <= 1) top.append(c);
        continue;
      }
      if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        if (depth == 1) top.append('0');
        if (depth / 64 == objects.length) objects = Arrays.copyOf(objects, objects.length * 2);
        if (c == '{') {
          objects[depth / 64] |= 1L << (depth % 64);
        } else {
          objects[depth / 64] &= ~(1L << (depth % 64));
        }
        depth++;
        if (depth == 1) top.append(c);
        continue;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return null;
        depth--;
        boolean object = (objects[depth / 64] & 1L << (depth % 64)) != 0;
        if (object != (c == '}')) return null;
        if (depth == 0) {
          top.append(c);
          // Anything but white space after the object is not JSON.
          for (int j = i + 1; j < text.length(); j++) {
            if (!Character.isWhitespace(text.charAt(j))) return null;
          }
          return top.toString();
        }
        continue;
      }
      if (depth <= 1) top.append(c);
    }
    return null;
  }
}
