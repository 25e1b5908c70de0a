/*
 * Resolves a destination's FTP password from the secret store first, and otherwise from the older
 * key-store item, moving that item into the secret store on the way.
 */
#include "secrets/ftp_password.h"

#include <optional>

#include "core/error.h"
#include "core/log.h"

namespace tessary::secrets {

std::string ftp_password(SecretStore& store, std::int64_t destination_id) {
  const std::string key = ftp_password_key(destination_id);
  if (std::optional<std::string> stored = store.secrets_get(key)) return *stored;

  std::optional<std::string> legacy = store.legacy_ftp_password(destination_id);
  if (!legacy) throw Error(std::string(kFtpPasswordMissing));
  try {
    store.secrets_set(key, *legacy);
  } catch (const std::exception& e) {
    // The older item stays, so nothing is lost; the next read tries the move again.
    log::target("tessary_desktop_lib::secrets")
        ->warn("moving the password of ftp destination {} into the secret store: {}",
               destination_id, full_message(e));
    return *legacy;
  }
  // The delete runs only after the set succeeded, so a failed move never loses the password; the
  // store ignores failures of the delete.
  store.delete_legacy_ftp_password(destination_id);
  return *legacy;
}

}  // namespace tessary::secrets
