#include "platform/keychain/secretservice/secretservice.h"

#include <libsecret/secret.h>

#include <optional>

#include <fmt/format.h>

namespace corvane::keychain {
namespace {

const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "corvane.Item",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes the error over: its text, then it is freed.
base::Error Take(GError*& err, std::string_view what) {
  std::string msg = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  g_clear_error(&err);
  return base::Errorf("{}: {}", what, msg);
}

struct Attrs {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  Attrs(std::string_view service, std::optional<std::string_view> account) {
    g_hash_table_insert(table, g_strdup("service"), g_strndup(service.data(), service.size()));
    if (account) g_hash_table_insert(table, g_strdup("account"), g_strndup(account->data(), account->size()));
  }
  ~Attrs() { g_hash_table_unref(table); }
  Attrs(const Attrs&) = delete;
  Attrs& operator=(const Attrs&) = delete;
};

// Whether the default collection can be used: it exists and is unlocked, or unlocks now.
base::Status DefaultCollectionUsable() {
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (svc == nullptr) return base::Fail(Take(err, "unable to reach the secret service"));
  SecretCollection* col =
      secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  g_object_unref(svc);
  if (col == nullptr) {
    if (err != nullptr) return base::Fail(Take(err, "unable to open the default keyring"));
    return base::Fail("the secret service has no default keyring");
  }
  const bool locked = secret_collection_get_locked(col);
  g_object_unref(col);
  if (locked) return base::Fail("the default keyring is locked");
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<SecretServiceKeychain>> SecretServiceKeychain::New() {
  if (auto st = DefaultCollectionUsable(); !st) return base::Fail(st.error());
  return std::unique_ptr<SecretServiceKeychain>(new SecretServiceKeychain());
}

base::Status SecretServiceKeychain::Set(std::string_view service, std::string_view account, std::string_view value) {
  Attrs a(service, account);
  SecretValue* v = secret_value_new(value.data(), gssize(value.size()), "application/octet-stream");
  const std::string label = fmt::format("corvane: {} ({})", service, account);
  GError* err = nullptr;
  gboolean ok = secret_password_storev_binary_sync(Schema(), a.table, SECRET_COLLECTION_DEFAULT, label.c_str(), v,
                                                   nullptr, &err);
  secret_value_unref(v);
  if (!ok) return base::Fail(Take(err, "unable to store secret"));
  return base::Ok();
}

base::Result<std::string> SecretServiceKeychain::Get(std::string_view service, std::string_view account) {
  Attrs a(service, account);
  GError* err = nullptr;
  SecretValue* v = secret_password_lookupv_binary_sync(Schema(), a.table, nullptr, &err);
  if (v == nullptr) {
    if (err != nullptr) return base::Fail(Take(err, "unable to read secret"));
    // A locked keyring hides its items; that is not "not found".
    if (auto st = DefaultCollectionUsable(); !st) return base::Fail(base::Errorf("unable to read secret: {}", st.error()));
    return base::Fail(ErrNotFound());
  }
  gsize len = 0;
  const gchar* data = secret_value_get(v, &len);
  std::string out(data, len);
  secret_value_unref(v);
  return out;
}

base::Status SecretServiceKeychain::Delete(std::string_view service, std::string_view account) {
  Attrs a(service, account);
  GError* err = nullptr;
  gboolean removed = secret_password_clearv_sync(Schema(), a.table, nullptr, &err);
  if (err != nullptr) return base::Fail(Take(err, "unable to delete secret"));
  if (!removed) return base::Fail(ErrNotFound());
  return base::Ok();
}

base::Status SecretServiceKeychain::DeleteAll(std::string_view service) {
  if (service.empty()) return base::Fail(ErrNotFound());
  Attrs a(service, std::nullopt);
  GError* err = nullptr;
  secret_password_clearv_sync(Schema(), a.table, nullptr, &err);
  if (err != nullptr) return base::Fail(Take(err, "unable to delete secrets"));
  return base::Ok();
}

base::Result<std::shared_ptr<Keychain>> NewUserKeychain(std::string* which) {
  if (auto ss = SecretServiceKeychain::New()) {
    if (which) *which = "secret service";
    return std::shared_ptr<Keychain>(std::move(*ss));
  }
  auto file = FileKeychain::New(DefaultDir());
  if (!file) return base::Fail(file.error());
  if (which) *which = (*file)->Dir();
  return std::shared_ptr<Keychain>(std::move(*file));
}

}  // namespace corvane::keychain
