package io.zorvan.rte.extension.halvex;

import java.util.Arrays;

/**
 * A strict check that a text is exactly one JSON text as RFC 8259 defines it,
 * made in one pass that keeps its open levels in a bit stack instead of
 * recursing: a service may nest as deep as its message cap allows, and depth
 * costs here one bit of heap per level, never a stack frame.
 *
 * <p>What the grammar leaves open is decided so: numbers have no range; an
 * escaped surrogate need not be paired (the grammar allows any \\u escape); a
 * raw surrogate must be paired, since only whole code points come out of UTF-8
 * (OkHttp has already decoded the message, invalid bytes as U+FFFD); a byte
 * order mark is not white space.
 *
 * <p>Thread rule: any thread; it keeps no state between calls.
 */
final class JsonText {
  private static final int NOT_STRING = -1;

  private final String text;
  private final String member;
  /** One bit per open level: set for an object, clear for an array. */
  private long[] objects = new long[1];
  private int depth;
  // Where the value of the top-level object's `member` (the last, if named
  // twice) lies, quotes excluded, when it is a string.
  private int valueStart = NOT_STRING;
  private int valueEnd;
  // Where it lies when it is a number instead.
  private int numberStart = NOT_STRING;
  private int numberEnd;
  /** Whether the next value is that of a top-level `member`. */
  private boolean memberNext;

  private JsonText(String text, String member) {
    this.text = text;
    this.member = member;
  }

  /** [any thread] Whether the whole text is one JSON text. */
  static boolean isValid(String text) {
    return new JsonText(text, null).scan();
  }

  /**
   * [any thread] The string value of `member` in the top-level object, its
   * escapes decoded, when the whole text is one JSON text whose top is an
   * object and whose last member so named (after decoding the names) has a
   * string value; else null.
   */
  static String topLevelString(String text, String member) {
    JsonText scan = new JsonText(text, member);
    if (!scan.scan() || scan.valueStart == NOT_STRING) return null;
    return decode(text, scan.valueStart, scan.valueEnd);
  }

  /**
   * [any thread] The value of `member` in the top-level object as it is
   * written, when the whole text is one JSON text whose top is an object
   * and whose last member so named has a number value; else null.
   */
  static String topLevelNumber(String text, String member) {
    JsonText scan = new JsonText(text, member);
    if (!scan.scan() || scan.numberStart == NOT_STRING) return null;
    return text.substring(scan.numberStart, scan.numberEnd);
  }

  private boolean scan() {
    final int n = text.length();
    int i = space(0);
    while (true) {
      // A value starts at i.
      if (i >= n) return false;
      char c = text.charAt(i);
      boolean ofMember = memberNext;
      if (ofMember) {
        valueStart = c == '"' ? i + 1 : NOT_STRING;
        numberStart = NOT_STRING;
      }
      memberNext = false;
      if (c == '{' || c == '[') {
        push(c == '{');
        i = space(i + 1);
        if (i >= n || text.charAt(i) != (c == '{' ? '}' : ']')) {
          if (c == '{') {
            i = name(i);
            if (i < 0) return false;
          }
          continue;
        }
        depth--;
        i++;
      } else if (c == '"') {
        i = string(i);
        if (i < 0) return false;
        if (ofMember) valueEnd = i - 1;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        int start = i;
        i = number(i);
        if (i < 0) return false;
        if (ofMember) {
          numberStart = start;
          numberEnd = i;
        }
      } else if (text.startsWith("true", i)) {
        i += 4;
      } else if (text.startsWith("false", i)) {
        i += 5;
      } else if (text.startsWith("null", i)) {
        i += 4;
      } else {
        return false;
      }
      // A value has ended before i: what may follow it closes levels, then
      // either the text ends or a comma starts the next value.
      while (true) {
        i = space(i);
        if (depth == 0) return i == n;
        if (i >= n) return false;
        c = text.charAt(i);
        boolean object = inObject();
        if (c == (object ? '}' : ']')) {
          depth--;
          i++;
          continue;
        }
        if (c != ',') return false;
        i = space(i + 1);
        if (object) {
          i = name(i);
          if (i < 0) return false;
        }
        break;
      }
    }
  }

  private void push(boolean object) {
    if (depth / 64 == objects.length) objects = Arrays.copyOf(objects, objects.length * 2);
    if (object) {
      objects[depth / 64] |= 1L << (depth % 64);
    } else {
      objects[depth / 64] &= ~(1L << (depth % 64));
    }
    depth++;
  }

  private boolean inObject() {
    int top = depth - 1;
    return (objects[top / 64] & 1L << (top % 64)) != 0;
  }

  /** The first index at or after i that is not one of JSON's four white-space characters. */
  private int space(int i) {
    while (i < text.length()) {
      char c = text.charAt(i);
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      i++;
    }
    return i;
  }

  /**
   * Past the member name that starts at i, its colon and the white space
   * after it, or -1 when there is none; notes whether it names `member` at
   * the top.
   */
  private int name(int i) {
    int end = string(i);
    if (end < 0) return -1;
    memberNext = depth == 1 && named(i + 1, end - 1);
    end = space(end);
    if (end >= text.length() || text.charAt(end) != ':') return -1;
    return space(end + 1);
  }

  /** Past the closing quote of the string that starts at i, or -1 when none does. */
  private int string(int i) {
    final int n = text.length();
    if (i >= n || text.charAt(i) != '"') return -1;
    for (i++; i < n; i++) {
      char c = text.charAt(i);
      if (c == '"') return i + 1;
      if (c < 0x20) return -1;
      if (c == '\\') {
        if (++i >= n) return -1;
        c = text.charAt(i);
        if (c == 'u') {
          if (i + 4 >= n) return -1;
          if (hex(text, i + 1) < 0) return -1;
          i += 4;
        } else if ("\"\\/bfnrt".indexOf(c) < 0) {
          return -1;
        }
      } else if (Character.isHighSurrogate(c)) {
        if (++i >= n || !Character.isLowSurrogate(text.charAt(i))) return -1;
      } else if (Character.isLowSurrogate(c)) {
        return -1;
      }
    }
    return -1;
  }

  /** Past the number that starts at i, or -1 when none does. */
  private int number(int i) {
    if (text.charAt(i) == '-') i++;
    if (i < text.length() && text.charAt(i) == '0') {
      i++;
    } else {
      int digits = digits(i);
      if (digits == i) return -1;
      i = digits;
    }
    if (i < text.length() && text.charAt(i) == '.') {
      int digits = digits(i + 1);
      if (digits == i + 1) return -1;
      i = digits;
    }
    if (i < text.length() && (text.charAt(i) == 'e' || text.charAt(i) == 'E')) {
      i++;
      if (i < text.length() && (text.charAt(i) == '+' || text.charAt(i) == '-')) i++;
      int digits = digits(i);
      if (digits == i) return -1;
      i = digits;
    }
    return i;
  }

  private int digits(int i) {
    while (i < text.length() && text.charAt(i) >= '0' && text.charAt(i) <= '9') i++;
    return i;
  }

  /** The four hex digits at i as a number, or -1 (only ASCII digits count). */
  private static int hex(String text, int i) {
    int value = 0;
    for (int k = i; k < i + 4; k++) {
      char c = text.charAt(k);
      int digit = c >= '0' && c <= '9' ? c - '0'
          : c >= 'a' && c <= 'f' ? c - 'a' + 10
          : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  /** Whether the checked string text[start, end) decodes to `member`. */
  private boolean named(int start, int end) {
    // A decoded string is at most as long as its text and at least a sixth
    // of it: no other name is decoded.
    if (member == null) return false;
    int length = end - start;
    if (length < member.length() || length > 6 * member.length()) return false;
    return decode(text, start, end).equals(member);
  }

  /** The checked string text[start, end), its escapes decoded. */
  private static String decode(String text, int start, int end) {
    StringBuilder out = new StringBuilder(end - start);
    for (int i = start; i < end; i++) {
      char c = text.charAt(i);
      if (c != '\\') {
        out.append(c);
        continue;
      }
      c = text.charAt(++i);
      switch (c) {
        case 'b': out.append('\b'); break;
        case 'f': out.append('\f'); break;
        case 'n': out.append('\n'); break;
        case 'r': out.append('\r'); break;
        case 't': out.append('\t'); break;
        case 'u':
          out.append((char) hex(text, i + 1));
          i += 4;
          break;
        default: out.append(c);  // " \ /
      }
    }
    return out.toString();
  }
}
