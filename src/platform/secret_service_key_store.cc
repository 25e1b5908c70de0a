// The key store over the freedesktop Secret Service (libsecret). Items carry two
// attributes, `service` and `account`, the pair that names a generic password.
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "core/error.h"
#include "platform/key_store.h"

namespace tessary::platform {
namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "com.morvane.tessary.GenericPassword",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &kSchema;
}

// Takes ownership of a GError and turns it into the project's error.
[[noreturn]] void throw_gerror(GError* error, const char* fallback) {
  std::string message = error != nullptr && error->message != nullptr ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
  throw Error(std::move(message));
}

class SecretServiceEntry : public KeyEntry {
 public:
  SecretServiceEntry(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  std::optional<std::string> get_password() override {
    GError* error = nullptr;
    gchar* found =
        secret_password_lookup_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                    "account", account_.c_str(), nullptr);
    if (error != nullptr) throw_gerror(error, "secret service lookup failed");
    if (found == nullptr) return std::nullopt;
    std::string password(found);
    secret_password_free(found);  // wipes the copy libsecret made
    return password;
  }

  void set_password(std::string_view password) override {
    GError* error = nullptr;
    std::string label = service_ + " " + account_;
    std::string text(password);
    gboolean ok = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr, &error,
        "service", service_.c_str(), "account", account_.c_str(), nullptr);
    if (!ok || error != nullptr) throw_gerror(error, "secret service store failed");
  }

  void delete_password() override {
    GError* error = nullptr;
    gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                   "account", account_.c_str(), nullptr);
    if (error != nullptr) throw_gerror(error, "secret service delete failed");
    if (!removed) throw Error("No matching entry found in secure storage");
  }

 private:
  std::string service_, account_;
};

// Whether a session bus is there to be used. Without one GLib would "autolaunch" a new
// bus through dbus-launch on the X display, and a keyring started on that bus would put
// up a dialog asking for a new keyring password, holding start-up until someone answers.
bool have_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] == '\0') return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

class SecretServiceKeyStore : public KeyStore {
 public:
  std::unique_ptr<KeyEntry> open(std::string_view service, std::string_view account) override {
    if (!have_session_bus()) {
      throw Error(
          "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set) for the secret service");
    }
    // Connecting here makes a missing session bus or secret service an opening failure
    // rather than a confusing lookup error later.
    GError* error = nullptr;
    SecretService* connection =
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (connection == nullptr || error != nullptr) {
      if (connection != nullptr) g_object_unref(connection);
      throw_gerror(error, "cannot connect to the secret service");
    }
    g_object_unref(connection);
    return std::make_unique<SecretServiceEntry>(std::string(service), std::string(account));
  }
};

}  // namespace

std::shared_ptr<KeyStore> system_key_store() {
  return std::make_shared<SecretServiceKeyStore>();
}

}  // namespace tessary::platform
