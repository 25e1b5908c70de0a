// The older stored form of a secret, kept only so that values stored by earlier versions
// can be read once and converted: hexadecimal text of the secret's UTF-8 bytes, each
// XOR-ed with a fixed pad. It is obfuscation, not encryption, and is never written.
#pragma once

#include <string>
#include <string_view>

namespace tessary::secrets {

// The pad of the older form: byte i of a secret was XOR-ed with kLegacyPad[i % 56].
inline constexpr std::string_view kLegacyPad =
    "tessary:older-secret-form:obfuscation-only:not-a-key:v01";
static_assert(kLegacyPad.size() == 56);

// Decodes a value of the older form; throws tessary::Error ("odd-length hex string",
// "invalid hex char: …", "invalid utf8 in secret: …").
std::string decode_legacy(std::string_view stored);

}  // namespace tessary::secrets
