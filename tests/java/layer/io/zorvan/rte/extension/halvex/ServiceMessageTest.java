package io.zorvan.rte.extension.halvex;

import static org.hamcrest.CoreMatchers.equalTo;

import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.ErrorCollector;

/** A service's message is judged by its top-level "type" only, and only when the whole text is strict JSON. */
public final class ServiceMessageTest {
  @Rule public final ErrorCollector errors = new ErrorCollector();

  /**
   * A final answer nesting objects and arrays in turn `levels` deep; with
   * `wrongCloser`, one closing bracket far inside is of the other kind.
   */
  private static String deepAnswer(int levels, boolean wrongCloser) {
    StringBuilder deep = new StringBuilder("{\"type\":\"final\",\"nested\":");
    for (int i = 0; i < levels; i++) deep.append(i % 2 == 0 ? "{\"a\":" : "[");
    deep.append('0');
    for (int i = levels - 1; i >= 0; i--) deep.append(i % 2 == 0 ^ (wrongCloser && i == levels / 3) ? '}' : ']');
    return deep.append('}').toString();
  }

  @Test
  public void messagesAreJudgedByTheirTopLevelTypeOnly() {
    String[][] cases = {
        {"{\"type\":\"final\",\"text\":\"x\"}", "final"},
        {"  {\"text\":\"x\",\"type\":\"result\"}\n", "result"},
        {"{\"type\":\"partial\",\"warnings\":[{\"type\":\"error\",\"message\":\"low\"}]}", "partial"},
        {"{\"type\":\"partial\",\"previous\":{\"type\":\"final\",\"text\":\"old\"}}", "partial"},
        {"{\"text\":\"\\\"type\\\":\\\"final\\\"\"}", null},
        {"{\"a\":\"[{\\\"\",\"type\":\"error\"}", "error"},
        {"{\"type\":7}", null},
        {"[{\"type\":\"final\"}]", null},
        {"\"final\"", null},
        {"{\"type\":\"final\"", null},
        {"{\"type\":\"final\"} trailing", null},
        {"{\"type\":\"final\",\"n\":[}", null},
        {"", null},
        // The whole text must be one strict JSON text, nested content included.
        {"{\"type\":\"final\",\"words\":[][]}", null},
        {"{\"type\":\"final\",\"words\":[{\"w\"}]}", null},
        {"{type:\"final\"}", null},
        {"{\"type\":\"final\",\"text\":'x'}", null},
        {"{\"type\":\"final\"}\u000b", null},
        {"{\"type\":\"final\"}\u2028", null},
        {"{\"type\":\"final\",\"text\":\"a\tb\"}", null},
        {"{\"type\":\"final\",\"n\":[01]}", null},
        {"{\"type\":\"final\",\"n\":[1,]}", null},
        {"{\"type\":\"final\",\"s\":\"\\x\"}", null},
        {"{\"type\":\"final\",\"s\":\"\\u00e\"}", null},
        {"{\"type\":\"final\",\"s\":\"\\u\uff10\uff10\uff10\uff10\"}", null},
        {"\ufeff{\"type\":\"final\"}", null},
        {"{\"type\":\"final\",\"s\":\"\ud83d\"}", null},
        // A text cut inside or right after an escape.
        {"{\"type\":\"final\",\"s\":\"\\", null},
        {"{\"type\":\"final\",\"s\":\"\\u", null},
        {"{\"type\":\"final\",\"s\":\"\\u0", null},
        {"{\"type\":\"final\",\"s\":\"\\u00", null},
        {"{\"type\":\"final\",\"s\":\"\\u004", null},
        {"{\"type\":\"final\",\"s\":\"\\u0041", null},
        {"{\"t\\u007", null},
        // Numbers have no range, an escaped surrogate needs no pair.
        {"{\"type\":\"final\",\"text\":\"ok\",\"conf\":1e999}", "final"},
        {"{\"type\":\"error\",\"message\":\"overload\",\"load\":-1.5E+999}", "error"},
        {"{\"type\":\"final\",\"s\":\"\\ud83d\",\"e\":\"\ud83d\ude00\"}", "final"},
        {" \t\r\n{\"type\":\"final\"} \t\r\n", "final"},
        // The name and the value are read with their escapes decoded; of two
        // members so named, the last counts.
        {"{\"t\\u0079pe\":\"fin\\u0061l\"}", "final"},
        {"{\"type\":\"\\\"final\\\"\"}", "\"final\""},
        {"{\"type\":\"final\",\"type\":\"partial\"}", "partial"},
        {"{\"type\":\"final\",\"type\":7}", null},
        {"{\"type\":\"final\",\"n\":{\"type\":\"partial\"}}", "final"},
        // Depth costs no stack.
        {deepAnswer(500000, false), "final"},
        {deepAnswer(500000, true), null},
    };
    for (String[] c : cases) {
      String shown = c[0].length() > 80 ? c[0].substring(0, 80) + "..." : c[0];
      errors.checkThat("type of " + shown, ServiceMessage.type(c[0]), equalTo(c[1]));
    }
  }

  // The confirmed position: only a top-level number from 0 up; -1 for
  // anything else, and a deep answer costs no stack here either.
  @Test
  public void endMillisIsTheTopLevelNumberOnly() {
    Object[][] cases = {
        {"{\"type\":\"final\",\"endMillis\":2400}", 2400L},
        {"{\"endMillis\":0,\"type\":\"final\"}", 0L},
        {"{\"type\":\"final\",\"endMillis\":2400.9}", 2400L},
        {"{\"type\":\"final\",\"endMillis\":2.4e3}", 2400L},
        {"{\"type\":\"final\",\"endMillis\":1e999}", Long.MAX_VALUE},
        {"{\"type\":\"final\",\"endMillis\":99999999999999999999}", Long.MAX_VALUE},
        {"{\"type\":\"final\",\"endMillis\":-5}", -1L},
        {"{\"type\":\"final\",\"endMillis\":\"2400\"}", -1L},
        {"{\"type\":\"final\",\"endMillis\":2400,\"endMillis\":null}", -1L},
        {"{\"type\":\"final\",\"endMillis\":null,\"endMillis\":7}", 7L},
        {"{\"type\":\"final\",\"n\":{\"endMillis\":2400}}", -1L},
        {"{\"type\":\"final\",\"endMillis\":2400", -1L},
        {"{\"type\":\"final\"}", -1L},
        {"[{\"endMillis\":2400}]", -1L},
        {deepAnswer(500000, false).replace("{\"type\"", "{\"endMillis\":12,\"type\""), 12L},
    };
    for (Object[] c : cases) {
      String text = (String) c[0];
      String shown = text.length() > 80 ? text.substring(0, 80) + "..." : text;
      errors.checkThat("endMillis of " + shown, ServiceMessage.endMillis(text), equalTo(c[1]));
    }
  }
}
