// The password of an FTP destination, as the connection test and the send read it.
//
// It lives in the secret store under "ftp/<id>". An earlier installation kept it in the
// key store (the vault key's service, account "ftp_<id>"); such a password is moved into
// the secret store the first time it is read, and the key-store item is deleted only once
// the secret store holds it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "secrets/store.h"

namespace tessary::secrets {

inline constexpr std::string_view kFtpPasswordMissing = "password not configured — set it first";

// The destination's password; fails with `kFtpPasswordMissing` when neither place has one.
std::string ftp_password(SecretStore& store, std::int64_t destination_id);

}  // namespace tessary::secrets
