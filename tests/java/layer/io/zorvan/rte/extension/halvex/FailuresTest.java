package io.zorvan.rte.extension.halvex;

import static org.hamcrest.CoreMatchers.equalTo;

import java.io.IOException;
import java.net.UnknownServiceException;
import java.security.cert.CertificateException;
import javax.net.ssl.SSLHandshakeException;
import javax.net.ssl.SSLPeerUnverifiedException;
import org.junit.Rule;
import org.junit.Test;
import org.junit.rules.ErrorCollector;

/** The wording of failures: a connect's cause named on one line, any text cut to one line. */
public final class FailuresTest {
  @Rule public final ErrorCollector errors = new ErrorCollector();

  @Test
  public void connectFailuresAreNamedForWhatTheyAre() {
    SSLHandshakeException untrusted = new SSLHandshakeException("PKIX path building failed");
    untrusted.initCause(new CertificateException("unable to find valid certification path to requested target"));
    Object[][] cases = {
        {new UnknownServiceException("CLEARTEXT communication to 127.0.0.1 not permitted by network security policy"),
         0L, "cleartext ws:// is not permitted by the app's network security policy (java.net.UnknownServiceException:"
             + " CLEARTEXT communication to 127.0.0.1 not permitted by network security policy)"},
        {new SSLPeerUnverifiedException("Hostname 127.0.0.1 not verified:\n    certificate: sha256/AAAA=\n"
             + "    DN: CN=other.test\n    subjectAltNames: [other.test]"),
         0L, "TLS failed: the certificate is not for 127.0.0.1 (it is for [other.test])"},
        {untrusted, 0L, "TLS failed: the certificate is not trusted (java.security.cert.CertificateException:"
             + " unable to find valid certification path to requested target)"},
        {new IOException("unexpected end of stream on Connection{...}"), 262144L + 8192,
         "the answer to the upgrade has a header over OkHttp's limit of 262144 bytes"},
        {new IOException("unexpected end of stream on Connection{...}"), Failure.OKHTTP_HEADER_LIMIT,
         "the answer to the upgrade has a header over OkHttp's limit of 262144 bytes"},
        {new IOException("unexpected end of stream on\nConnection{...}"), 100L,
         "the connection was closed during the handshake (java.io.IOException: unexpected end of stream on"
             + " Connection{...})"},
        {new IOException(""), 100L, "the connection was closed during the handshake (java.io.IOException)"},
    };
    for (Object[] c : cases) {
      errors.checkThat("cause of " + c[0] + " after " + c[1] + " bytes",
          Failure.connectFailed("URL", (Throwable) c[0], (Long) c[1]).message.substring("cannot connect to URL: ".length()), equalTo(c[2]));
    }
  }

  @Test
  public void aTextIsCutToOneLineOfAtMostItsLength() {
    Object[][] cases = {
        {" \t a \r\n\u0000 b \n", 10, "a b"},
        {Sessions.repeat('x', 300), 300, Sessions.repeat('x', 300)},
        {Sessions.repeat('x', 301), 300, Sessions.repeat('x', 300) + "..."},
    };
    for (Object[] c : cases) {
      errors.checkThat("one line of at most " + c[1] + " of \"" + c[0] + "\"",
          Failure.oneLine((String) c[0], (Integer) c[1]), equalTo(c[2]));
    }
  }
}
