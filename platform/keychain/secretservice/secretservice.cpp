/*
 * Keeps secrets in the desktop secret service through libsecret, each item found by a service and
 * an account attribute under one schema. Every operation is packaged as a function taking a
 * GCancellable and handed to Bounded, which runs it on a detached task and waits at most the
 * keychain's call limit for the result. New first checks that the default collection is reachable
 * and unlocked, and NewUserKeychain falls back to the file store under DefaultDir when that check
 * fails.
 */
#include "platform/keychain/secretservice/secretservice.h"

#include <libsecret/secret.h>

#include <functional>
#include <optional>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/task.h"

namespace corvane::keychain {
namespace {

const SecretSchema* Schema() {
  // The attribute list ends with an entry whose name is null; with SECRET_SCHEMA_NONE the schema
  // name is matched too when items are looked up.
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
  // g_clear_error frees the error and sets the pointer to null, so the same variable can be passed
  // to another call.
  g_clear_error(&err);
  return base::Errorf("{}: {}", what, msg);
}

struct Attrs {
  // Keys and values are copies that the table frees with g_free, so the caller's views need not
  // outlive it.
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  Attrs(std::string_view service, std::optional<std::string_view> account) {
    g_hash_table_insert(table, g_strdup("service"), g_strndup(service.data(), service.size()));
    // Without an account the table matches every item of the service, which is how DeleteAll uses
    // it.
    if (account) g_hash_table_insert(table, g_strdup("account"), g_strndup(account->data(), account->size()));
  }
  ~Attrs() { g_hash_table_unref(table); }
  Attrs(const Attrs&) = delete;
  Attrs& operator=(const Attrs&) = delete;
};

// libsecret waits without end for a prompt the service never completes, even once the call is
// cancelled (it dismisses the prompt and waits for the service to confirm). So each call runs
// on a task of its own and the caller waits at most `limit`; a call given up is cancelled and
// left to end whenever the service lets it. fn must own everything it uses.
template <class T>
base::Result<T> Bounded(base::Duration limit, std::string_view what, std::function<base::Result<T>(GCancellable*)> fn) {
  // The cancellable and the channel are shared with the task, so both stay alive if the caller
  // returns first on timeout.
  std::shared_ptr<GCancellable> cancel(g_cancellable_new(), [](GCancellable* c) { g_object_unref(c); });
  // Capacity 1 lets the task's TrySend complete with no reader, so a late task finishes instead of
  // blocking.
  auto done = std::make_shared<base::Chan<base::Result<T>>>(1);
  auto started = base::Task::TryDetached(
      [fn = std::move(fn), cancel, done] { (void)done->TrySend(fn(cancel.get())); }, base::kSmallStack, "secret-call");
  // If no task can be started, the call is not made at all.
  if (!started) return base::Fail(base::Wrap(started.error(), std::string(what)));
  auto [ctx, stop] = base::WithTimeout(base::Context::Background(), limit);
  base::CancelOnExit guard(stop);
  auto got = done->Recv(ctx);
  if (!got) {
    // Cancelling asks libsecret to give up; any result the task sends later lands in a channel
    // nobody reads.
    g_cancellable_cancel(cancel.get());
    return base::Fail(fmt::format("{}: the secret service gave no answer within {}", what, base::FormatDuration(limit)));
  }
  return std::move(*got);
}

// Whether the default collection can be used: it exists and is unlocked, or unlocks now.
base::Status DefaultCollectionUsable(GCancellable* cancel) {
  GError* err = nullptr;
  // Opens a session with the service; the proxy is released once the collection lookup returns.
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel, &err);
  if (svc == nullptr) return base::Fail(Take(err, "unable to reach the secret service"));
  SecretCollection* col =
      secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &err);
  g_object_unref(svc);
  // A null collection with no error means the service has no default alias set.
  if (col == nullptr) {
    if (err != nullptr) return base::Fail(Take(err, "unable to open the default keyring"));
    return base::Fail("the secret service has no default keyring");
  }
  const bool locked = secret_collection_get_locked(col);
  g_object_unref(col);
  // A locked collection is reported as unusable; no unlock is attempted here.
  if (locked) return base::Fail("the default keyring is locked");
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<SecretServiceKeychain>> SecretServiceKeychain::New(base::Duration call_limit) {
  // The probe runs under the same time limit as later calls, so an unresponsive service fails New
  // instead of hanging it.
  auto st = Bounded<void>(call_limit, "unable to use the secret service", DefaultCollectionUsable);
  if (!st) return base::Fail(st.error());
  return std::unique_ptr<SecretServiceKeychain>(new SecretServiceKeychain(call_limit));
}

base::Status SecretServiceKeychain::Set(std::string_view service, std::string_view account, std::string_view value) {
  return Bounded<void>(
      call_limit_, "unable to store secret",
      [service = std::string(service), account = std::string(account), value = std::string(value)](GCancellable* cancel) -> base::Status {
        Attrs a(service, account);
        // The bytes are passed with their length, so values holding NUL are stored whole.
        SecretValue* v = secret_value_new(value.data(), gssize(value.size()), "application/octet-stream");
        const std::string label = fmt::format("corvane: {} ({})", service, account);
        GError* err = nullptr;
        gboolean ok = secret_password_storev_binary_sync(Schema(), a.table, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                         v, cancel, &err);
        secret_value_unref(v);
        if (!ok) return base::Fail(Take(err, "unable to store secret"));
        return base::Ok();
      });
}

base::Result<std::string> SecretServiceKeychain::Get(std::string_view service, std::string_view account) {
  return Bounded<std::string>(
      call_limit_, "unable to read secret",
      [service = std::string(service), account = std::string(account)](GCancellable* cancel) -> base::Result<std::string> {
        Attrs a(service, account);
        GError* err = nullptr;
        // Returns null without an error when no item matches.
        SecretValue* v = secret_password_lookupv_binary_sync(Schema(), a.table, cancel, &err);
        if (v == nullptr) {
          if (err != nullptr) return base::Fail(Take(err, "unable to read secret"));
          // A locked keyring hides its items; that is not "not found".
          if (auto st = DefaultCollectionUsable(cancel); !st) {
            return base::Fail(base::Errorf("unable to read secret: {}", st.error()));
          }
          return base::Fail(ErrNotFound());
        }
        gsize len = 0;
        const gchar* data = secret_value_get(v, &len);
        // Copies by length, so embedded NUL bytes survive, before the value is released.
        std::string out(data, len);
        secret_value_unref(v);
        return out;
      });
}

base::Status SecretServiceKeychain::Delete(std::string_view service, std::string_view account) {
  return Bounded<void>(
      call_limit_, "unable to delete secret",
      [service = std::string(service), account = std::string(account)](GCancellable* cancel) -> base::Status {
        Attrs a(service, account);
        GError* err = nullptr;
        // FALSE with no error means nothing matched, which becomes ErrNotFound.
        gboolean removed = secret_password_clearv_sync(Schema(), a.table, cancel, &err);
        if (err != nullptr) return base::Fail(Take(err, "unable to delete secret"));
        if (!removed) return base::Fail(ErrNotFound());
        return base::Ok();
      });
}

base::Status SecretServiceKeychain::DeleteAll(std::string_view service) {
  if (service.empty()) return base::Fail(ErrNotFound());
  return Bounded<void>(call_limit_, "unable to delete secrets",
                       [service = std::string(service)](GCancellable* cancel) -> base::Status {
                         Attrs a(service, std::nullopt);
                         GError* err = nullptr;
                         // The result is ignored, so nothing to remove still counts as success.
                         secret_password_clearv_sync(Schema(), a.table, cancel, &err);
                         if (err != nullptr) return base::Fail(Take(err, "unable to delete secrets"));
                         return base::Ok();
                       });
}

base::Result<std::shared_ptr<Keychain>> NewUserKeychain(std::string* which) {
  // Any failure of the secret service, a timeout included, falls back to the file store, and that
  // failure is not returned.
  if (auto ss = SecretServiceKeychain::New()) {
    if (which) *which = "secret service";
    return std::shared_ptr<Keychain>(std::move(*ss));
  }
  auto file = FileKeychain::New(DefaultDir());
  if (!file) return base::Fail(file.error());
  // which receives the store's folder so the caller can tell where secrets are kept.
  if (which) *which = (*file)->Dir();
  return std::shared_ptr<Keychain>(std::move(*file));
}

}  // namespace corvane::keychain
