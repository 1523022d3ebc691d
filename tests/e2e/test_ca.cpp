/*
 * Makes a short-lived certificate authority for TLS tests by running openssl and keytool in a
 * temporary directory. Creating the authority comes first, since it sets the directory and the
 * key, certificate and trust store paths that issuing and the JVM options build on. Each tool runs
 * to its end before the next starts, and the first failure stops the chain with its output in the
 * error text. The directory, keys included, goes away with the object.
 */
#include "tests/e2e/test_ca.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "tests/e2e/process.h"

namespace e2e {
namespace {

// Only for a throwaway store of public certificates.
constexpr const char* kStorePassword = "halvex-e2e";
// Seconds allowed for each single tool run, after which it is killed and counts as failed.
constexpr double kToolTimeout = 60;

// A P-256 key: quick to make, and every TLS stack here takes it.
const std::vector<std::string> kNewKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

// Joins argument lists; `a` is taken by value, so the shared kNewKey is not changed.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

std::vector<std::string> TestCa::Issued::serverArgs() const { return {"--cert", cert, "--key", key}; }

TestCa::~TestCa() {
  // Without a create() there is no directory to remove. The error_code form below keeps a failed
  // removal from throwing out of the destructor.
  if (dir.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

bool TestCa::tool(const std::vector<std::string>& argv, std::string& error) const {
  const RunResult r = run(argv, kToolTimeout);
  if (r.exitStatus == 0) return true;
  error = argv[0] + " failed (status " + std::to_string(r.exitStatus) + "): " + r.err + r.out;
  return false;
}

bool TestCa::create(const std::string& name, std::string& error) {
  // Named per process: another build's tests may run at the same time.
  dir = ::testing::TempDir() + "halvex_e2e_" + std::to_string(getpid()) + "_ca_" + name;
  std::error_code failed;
  // create_directories returns false for a directory that already exists, so a leftover one has to
  // go first.
  std::filesystem::remove_all(dir, failed);
  if (!std::filesystem::create_directories(dir, failed)) {
    error = "cannot make " + dir + ": " + failed.message();
    return false;
  }
  caCert = dir + "/ca.pem";
  caKey = dir + "/ca.key";
  store = dir + "/trust.p12";
  // The && keeps keytool from running unless openssl has written the certificate it imports.
  return tool(std::vector<std::string>{OPENSSL, "req", "-x509"} + kNewKey +
                  std::vector<std::string>{"-days", "2", "-subj", "/CN=Halvex e2e CA " + name, "-addext",
                                           "basicConstraints=critical,CA:TRUE", "-addext",
                                           "keyUsage=critical,keyCertSign", "-keyout", caKey, "-out", caCert},
              error) &&
         tool({KEYTOOL, "-importcert", "-noprompt", "-alias", "halvex-e2e-ca", "-file", caCert, "-keystore", store,
               "-storetype", "PKCS12", "-storepass", kStorePassword},
              error);
}

bool TestCa::issue(const std::string& name, const std::string& san, Issued& issued, std::string& error) {
  issued.cert = dir + "/" + name + ".pem";
  issued.key = dir + "/" + name + ".key";
  const std::string request = dir + "/" + name + ".csr";
  const std::string extensions = dir + "/" + name + ".ext";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(extensions) << "subjectAltName=" << san
                            << "\nextendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n";
  return tool(std::vector<std::string>{OPENSSL, "req", "-new"} + kNewKey +
                  std::vector<std::string>{"-subj", "/CN=" + name, "-keyout", issued.key, "-out", request},
              error) &&
         tool({OPENSSL, "x509", "-req", "-in", request, "-CA", caCert, "-CAkey", caKey, "-set_serial",
               std::to_string(++serial), "-days", "2", "-extfile", extensions, "-out", issued.cert},
              error);
}

// A trust store named this way takes the place of the JVM's default one, so the host then trusts
// this authority and not the public ones.
std::vector<std::string> TestCa::trustOptions() const {
  return {"--jvm-option", "-Djavax.net.ssl.trustStore=" + store,
          "--jvm-option", std::string("-Djavax.net.ssl.trustStorePassword=") + kStorePassword,
          "--jvm-option", "-Djavax.net.ssl.trustStoreType=PKCS12"};
}

}  // namespace e2e
