package io.zorvan.rte.extension.halvex;

import static org.hamcrest.CoreMatchers.equalTo;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.ErrorCollector;

/**
 * The layer's JSON check against the conformance suite in the folder the
 * system property halvex.test.jsonSuite names: every y_ text accepted, every
 * n_ text refused, and each i_ text as the table below decides. Each file is
 * read as OkHttp hands a text message over: its bytes decoded as UTF-8,
 * invalid bytes as U+FFFD.
 */
public final class JsonTextTest {
  @Rule public final ErrorCollector errors = new ErrorCollector();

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

  @Test
  public void theSuitesTextsAreAcceptedOrRefusedAsTheGrammarAndTheTableSay() throws Exception {
    String folder = System.getProperty("halvex.test.jsonSuite");
    assertNotNull("the system property halvex.test.jsonSuite names the suite's folder", folder);
    File[] files = new File(folder).listFiles((dir, name) -> name.endsWith(".json"));
    assertTrue("the suite is in " + folder, files != null && files.length >= 300);
    Arrays.sort(files);
    Map<String, Boolean> undecided = new HashMap<>(IMPLEMENTATION_DEFINED);
    for (File file : files) {
      String name = file.getName().substring(0, file.getName().length() - ".json".length());
      String text = new String(Files.readAllBytes(file.toPath()), StandardCharsets.UTF_8);
      boolean accepted = JsonText.isValid(text);
      Boolean expected;
      if (name.startsWith("y_")) {
        expected = true;
      } else if (name.startsWith("n_")) {
        expected = false;
      } else {
        expected = undecided.remove(name);
      }
      if (expected == null) {
        errors.addError(new AssertionError(name + " is in no table (" + (accepted ? "accepted" : "refused") + ")"));
      } else if (accepted != expected) {
        errors.addError(new AssertionError(name + ": expected " + (expected ? "accepted" : "refused")
            + ", got the other"));
      }
    }
    List<String> unused = new ArrayList<>(undecided.keySet());
    errors.checkThat("decided but not in the suite", unused, equalTo(new ArrayList<String>()));
  }
}
