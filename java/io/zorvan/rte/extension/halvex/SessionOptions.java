package io.zorvan.rte.extension.halvex;

import java.nio.charset.StandardCharsets;
import java.util.Iterator;
import java.util.concurrent.Callable;
import javax.crypto.Mac;
import javax.crypto.spec.SecretKeySpec;
import org.json.JSONException;
import org.json.JSONObject;

/**
 * The options message each service gets first, as the plug-in's start
 * passed them: kept by the start, made (signed, with the app's extras after
 * the layer's own members) when the session connects.
 *
 * Thread rule: made on the caller's thread at a start, immutable; call()
 * runs on the event thread.
 */
final class SessionOptions {
  private SessionOptions() {}

  // The options message of a recognition session, made on the event thread.
  static final class Asr implements Callable<String> {
    private final String appkey;
    private final String secret;
    private final String domain;
    private final String lang;
    private final String format;
    private final String sample;
    private final String variable;
    private final boolean punctuation;
    private final boolean postProc;
    private final String acousticSetting;
    private final String userId;
    private final String extras;

    Asr(String appkey, String secret, String domain, String lang, String format,
        String sample, String variable, boolean punctuation, boolean postProc,
        String acousticSetting, String userId, String extras) {
      this.appkey = appkey;
      this.secret = secret;
      this.domain = domain;
      this.lang = lang;
      this.format = format;
      this.sample = sample;
      this.variable = variable;
      this.punctuation = punctuation;
      this.postProc = postProc;
      this.acousticSetting = acousticSetting;
      this.userId = userId;
      this.extras = extras;
    }

    @Override
    public String call() throws Exception {
      long timestamp = System.currentTimeMillis() / 1000;
      return withExtras(new JSONObject()
          .put("type", "start")
          .put("appkey", appkey)
          .put("timestamp", timestamp)
          .put("signature", sign(secret, appkey + "\n" + timestamp))
          .put("domain", domain)
          .put("lang", lang)
          .put("format", format)
          .put("sample", sample)
          .put("variable", variable)
          .put("punctuation", punctuation)
          .put("post_proc", postProc)
          .put("acoustic_setting", acousticSetting)
          .put("user_id", userId), extras);
    }
  }

  // The options message of an evaluation session, made on the event thread.
  static final class Eval implements Callable<String> {
    private final String mode;
    private final String language;
    private final String appkey;
    private final String userId;
    private final String scoreCoefficient;
    private final String audioFormat;
    private final String displayText;
    private final String eof;
    private final int rate;
    private final String extras;

    Eval(String mode, String language, String appkey, String userId,
        String scoreCoefficient, String audioFormat, String displayText, String eof, int rate,
        String extras) {
      this.mode = mode;
      this.language = language;
      this.appkey = appkey;
      this.userId = userId;
      this.scoreCoefficient = scoreCoefficient;
      this.audioFormat = audioFormat;
      this.displayText = displayText;
      this.eof = eof;
      this.rate = rate;
      this.extras = extras;
    }

    @Override
    public String call() throws Exception {
      return withExtras(new JSONObject()
          .put("type", "start")
          .put("appkey", appkey)
          .put("mode", mode)
          .put("Language", language)
          .put("userID", userId)
          .put("scoreCoefficient", scoreCoefficient)
          .put("audioFormat", audioFormat)
          .put("displayText", displayText)
          .put("eof", eof)
          .put("sampleRate", rate), extras);
    }
  }

  // The app's extras after the layer's own members, which they never replace.
  private static String withExtras(JSONObject options, String extras) throws JSONException {
    if (!extras.trim().isEmpty()) {
      JSONObject more = new JSONObject(extras);
      for (Iterator<String> keys = more.keys(); keys.hasNext();) {
        String key = keys.next();
        if (!options.has(key)) options.put(key, more.get(key));
      }
    }
    return options.toString();
  }

  // The secret never leaves the app: the service gets a signature of the
  // app key and the time.
  private static String sign(String secret, String text) throws Exception {
    if (secret.isEmpty()) return "";
    Mac mac = Mac.getInstance("HmacSHA256");
    mac.init(new SecretKeySpec(secret.getBytes(StandardCharsets.UTF_8), "HmacSHA256"));
    StringBuilder hex = new StringBuilder();
    for (byte b : mac.doFinal(text.getBytes(StandardCharsets.UTF_8))) {
      hex.append(Character.forDigit(b >> 4 & 0xF, 16)).append(Character.forDigit(b & 0xF, 16));
    }
    return hex.toString();
  }
}
