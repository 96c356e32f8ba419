// A store of secret items addressed by service and account, as login tokens and registration
// credentials are kept. The file store serves root daemons and headless machines; the fake
// serves tests.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace corvane::keychain {

// A missing item (or, for DeleteAll, an empty service name): "secret not found in keyring".
const base::Error& ErrNotFound();

class Keychain {
 public:
  virtual ~Keychain() = default;
  // Adds the item or replaces its value; any bytes.
  virtual base::Status Set(std::string_view service, std::string_view account, std::string_view value) = 0;
  // The value exactly as set; ErrNotFound when there is no such item.
  virtual base::Result<std::string> Get(std::string_view service, std::string_view account) = 0;
  // ErrNotFound when there is no such item.
  virtual base::Status Delete(std::string_view service, std::string_view account) = 0;
  // Removes every item of the service; success when none is left.
  virtual base::Status DeleteAll(std::string_view service) = 0;
};

// Items as files: <dir>/<service>/<account>, folders 0700 and files 0600, each name written in
// hexadecimal (a digest for names too long for a file name) so that no service or account can
// name a path of its own. Values are written to a temporary file and renamed into place. The
// folders must belong to this user and are never reached through a link.
class FileKeychain final : public Keychain {
 public:
  static base::Result<std::unique_ptr<FileKeychain>> New(std::string dir);

  base::Status Set(std::string_view service, std::string_view account, std::string_view value) override;
  base::Result<std::string> Get(std::string_view service, std::string_view account) override;
  base::Status Delete(std::string_view service, std::string_view account) override;
  base::Status DeleteAll(std::string_view service) override;

  const std::string& Dir() const { return dir_; }

 private:
  explicit FileKeychain(std::string dir) : dir_(std::move(dir)) {}
  // The service's folder, checked; ErrNotFound when it is missing and create is false.
  base::Result<int> OpenService(std::string_view service, bool create) const;
  std::string dir_;
};

// The folder the file store uses by default: /var/lib/corvane/keychain for root, else
// $XDG_DATA_HOME/corvane/keychain (~/.local/share/corvane/keychain).
std::string DefaultDir();

// An in-memory keychain for tests; can be told to fail the n-th Set from now.
class FakeKeychain final : public Keychain {
 public:
  base::Status Set(std::string_view service, std::string_view account, std::string_view value) override;
  base::Result<std::string> Get(std::string_view service, std::string_view account) override;
  base::Status Delete(std::string_view service, std::string_view account) override;
  base::Status DeleteAll(std::string_view service) override;

  // The n-th following Set (1 = the next one) fails with "keychain write failed".
  void FailSetAfter(int n);
  // Every item as "service|account" -> value.
  std::map<std::string, std::string> Items();

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  int fail_in_ = 0;
};

}  // namespace corvane::keychain
