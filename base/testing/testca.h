// A throw-away certificate authority for tests: makes a CA and issues server and client
// certificates for names and addresses, all as PEM. Failures abort: they are bugs in a test.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace corvane::base::testing {

struct TestCa {
  std::string cert_pem;
  std::string key_pem;
};

struct TestCert {
  std::string cert_pem;  // the leaf only
  std::string key_pem;
};

enum class CertUse { kServer, kClient };

struct IssueOptions {
  // Validity relative to now; a negative not_after gives an expired certificate.
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = std::chrono::hours(24);
  // Subject common name; the first name when empty.
  std::string common_name;
};

TestCa MakeTestCa(const std::string& common_name = "Corvane Test CA");

// names: DNS names and IP addresses (both forms go into subjectAltName as the right type).
TestCert IssueCert(const TestCa& ca, const std::vector<std::string>& names, CertUse use,
                   const IssueOptions& opts = {});

}  // namespace corvane::base::testing
