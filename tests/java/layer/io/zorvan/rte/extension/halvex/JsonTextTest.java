package io.zorvan.rte.extension.halvex;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * The layer's JSON check against the conformance suite in the folder given
 * as the argument: every y_ text accepted, every n_ text refused, and each
 * i_ text as the table below decides. Each file is read as OkHttp hands a
 * text message over: its bytes decoded as UTF-8, invalid bytes as U+FFFD.
 * Exits 1 naming each failed check.
 */
public final class JsonTextTest {
  private JsonTextTest() {}

  /** What the layer makes of the texts the grammar leaves to it. */
  private static final Map<String, Boolean> IMPLEMENTATION_DEFINED = new HashMap<>();

  private static void decide(boolean accepted, String... names) {
    for (String name : names) IMPLEMENTATION_DEFINED.put(name, accepted);
  }

  static {
    // Numbers have no range.
    decide(true, "i_number_double_huge_neg_exp", "i_number_huge_exp", "i_number_neg_int_huge_exp",
        "i_number_pos_double_huge_exp", "i_number_real_neg_overflow", "i_number_real_pos_overflow",
        "i_number_real_underflow", "i_number_too_big_neg_int", "i_number_too_big_pos_int",
        "i_number_very_big_negative_int");
    // Any \\u escape is a string's content, paired or not.
    decide(true, "i_object_key_lone_2nd_surrogate", "i_string_1st_surrogate_but_2nd_missing",
        "i_string_1st_valid_surrogate_2nd_invalid", "i_string_incomplete_surrogate_and_escape_valid",
        "i_string_incomplete_surrogate_pair", "i_string_incomplete_surrogates_escape_valid",
        "i_string_invalid_lonely_surrogate", "i_string_invalid_surrogate", "i_string_inverted_surrogates_U+1D11E",
        "i_string_lone_second_surrogate");
    // Invalid UTF-8 inside a string arrives as U+FFFD, which a string may hold.
    decide(true, "i_string_UTF-8_invalid_sequence", "i_string_UTF8_surrogate_U+D800", "i_string_invalid_utf-8",
        "i_string_iso_latin_1", "i_string_lone_utf8_continuation_byte", "i_string_not_in_unicode_range",
        "i_string_overlong_sequence_2_bytes", "i_string_overlong_sequence_6_bytes",
        "i_string_overlong_sequence_6_bytes_null", "i_string_truncated-utf-8");
    // UTF-16 read as UTF-8 has NULs and U+FFFD outside strings; a byte order
    // mark is not white space.
    decide(false, "i_string_UTF-16LE_with_BOM", "i_string_utf16BE_no_BOM", "i_string_utf16LE_no_BOM",
        "i_structure_UTF-8_BOM_empty_object");
    // Depth has no limit.
    decide(true, "i_structure_500_nested_arrays");
  }

  public static void main(String[] args) throws Exception {
    List<String> failures = new ArrayList<>();
    File[] files = new File(args[0]).listFiles((dir, name) -> name.endsWith(".json"));
    if (files == null || files.length < 300) {
      System.err.println("FAILED: no suite in " + args[0]);
      System.exit(1);
    }
    Arrays.sort(files);
    Map<String, Boolean> undecided = new HashMap<>(IMPLEMENTATION_DEFINED);
    int[] counts = new int[3];
    for (File file : files) {
      String name = file.getName().substring(0, file.getName().length() - ".json".length());
      String text = new String(Files.readAllBytes(file.toPath()), StandardCharsets.UTF_8);
      boolean accepted = JsonText.isValid(text);
      Boolean expected;
      if (name.startsWith("y_")) {
        expected = true;
        counts[0]++;
      } else if (name.startsWith("n_")) {
        expected = false;
        counts[1]++;
      } else {
        expected = undecided.remove(name);
        counts[2]++;
        System.out.println((accepted ? "accepted " : "refused  ") + name);
      }
      if (expected == null) {
        failures.add(name + " is in no table (" + (accepted ? "accepted" : "refused") + ")");
      } else if (accepted != expected) {
        failures.add(name + ": expected " + (expected ? "accepted" : "refused") + ", got the other");
      }
    }
    for (String name : undecided.keySet()) failures.add(name + " is decided but not in the suite");
    if (!failures.isEmpty()) {
      for (String f : failures) System.err.println("FAILED: " + f);
      System.exit(1);
    }
    System.out.println(counts[0] + " accepted, " + counts[1] + " refused, " + counts[2] + " as decided");
  }
}
