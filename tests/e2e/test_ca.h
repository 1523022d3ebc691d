// A throwaway certificate authority for the TLS tests, made at test time with
// openssl (and the JDK's keytool for the trust store) in a directory of its
// own, which goes with it.
#pragma once

#include <string>
#include <vector>

namespace e2e {

class TestCa {
 public:
  // A server certificate and its key, PEM files.
  struct Issued {
    std::string cert;
    std::string key;
    // For the services on the serving module: {"--cert", cert, "--key", key}.
    std::vector<std::string> serverArgs() const;
  };

  TestCa() = default;
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;
  ~TestCa();

  // Makes the CA's key and certificate, and a PKCS12 trust store that holds
  // only that certificate. `name` tells the CA apart (its directory and
  // subject). False with `error` set, carrying what the tool said.
  bool create(const std::string& name, std::string& error);

  // A server certificate signed by this CA for the subjectAltName `san`
  // ("IP:127.0.0.1", "DNS:speech.other.test"); `name` is its files' name.
  bool issue(const std::string& name, const std::string& san, Issued& issued, std::string& error);

  // The demo host options that make the Java VM trust this CA, and only it:
  // the standard trust-store properties, as --jvm-option pairs.
  std::vector<std::string> trustOptions() const;

  const std::string& certificate() const { return caCert; }
  const std::string& trustStore() const { return store; }

 private:
  bool tool(const std::vector<std::string>& argv, std::string& error) const;

  std::string dir;
  std::string caCert;
  std::string caKey;
  std::string store;
  int serial = 1;
};

}  // namespace e2e
