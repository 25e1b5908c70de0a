/*
 * Tests SecretStore against a temporary data folder and an in-memory key store. The fixture puts a
 * random 32-byte vault key, as base64 text, under kKeyStoreService and "secrets-vault-key", and
 * each open() reads that same entry. The tests cover how set, get and remove reach the file on
 * disk, which stored values survive an opening, how the older hex form is converted, and the error
 * messages when an opening fails. They also cover the process-wide init()/store() pair, concurrent
 * sets, and whether the file survives a writer killed partway through.
 */
#include "secrets/store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "secrets/cipher.h"
#include "secrets/encoding.h"
#include "secrets/legacy.h"
#include "support/temp_dir.h"

namespace tessary::secrets {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

// Reads the whole file as raw bytes; a missing or unreadable file yields an empty string rather
// than an error.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The default ofstream mode truncates, so this replaces the whole file; write errors are not
// checked.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Parses the file and returns its "entries" object; a parse failure throws, so callers only use
// this once a valid file is expected.
json file_entries(const fs::path& dir) {
  return json::parse(read_text(dir / kFileName))["entries"];
}

// The older form, as earlier versions wrote it.
std::string legacy_encode(std::string_view secret) {
  // Lower-case digits; the store's decoder must also accept upper case, as the "legacy upper-case
  // hex" case checks.
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < secret.size(); ++i) {
    // Byte i is XORed with pad byte i % kLegacyPad.size(), so the pad repeats for secrets longer
    // than it.
    auto b = static_cast<unsigned char>(secret[i]) ^
             static_cast<unsigned char>(kLegacyPad[i % kLegacyPad.size()]);
    // Two hex digits per byte, high nibble first: a byte of 0x3c gives "3c", so the output is
    // always twice the secret's length.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

class SecretStoreTest : public ::testing::Test {
 protected:
  // Default member initializers run before this body, so keys_ and key_text_ already exist when
  // the key is stored under the name open() looks up.
  SecretStoreTest() { keys_->put(std::string(kKeyStoreService), "secrets-vault-key", key_text_); }

  // Passes the shared keys_, so a test can change the key store between openings and the next
  // open() sees the change.
  std::unique_ptr<SecretStore> open() { return SecretStore::open(dir_.path(), keys_); }

  // Decodes key_text_ back into raw bytes so tests can call seal() directly with the same key the
  // store uses; k starts zero-filled and the 32 decoded bytes overwrite it.
  VaultKey vault_key() const {
    VaultKey k{};
    auto raw = *base64_decode(key_text_);
    std::copy(raw.begin(), raw.end(), k.begin());
    return k;
  }

  TempDir dir_;
  std::shared_ptr<platform::MemoryKeyStore> keys_ = std::make_shared<platform::MemoryKeyStore>();
  // 32 random bytes encode to 44 base64 characters (11 groups of 4, the last ending in one '='),
  // the length the first-run test checks.
  std::string key_text_ = base64_encode(random_bytes(32));
};

TEST_F(SecretStoreTest, SetWritesSealedValuesToAPrivateFileAndGetReadsThemBack) {
  auto store = open();
  // The file appears only with the first write, not at opening.
  EXPECT_FALSE(fs::exists(dir_ / kFileName)) << "opening alone writes nothing";

  store->secrets_set("ftp/3", "hunter2 ünïcode");
  store->secrets_set("catalog_sync.token", "tok");
  EXPECT_EQ(store->secrets_get("ftp/3"), "hunter2 ünïcode");
  EXPECT_EQ(store->secrets_get("absent"), std::nullopt);

  std::string text = read_text(dir_ / kFileName);
  // A compact dump has no spaces, and the sealed values carry none, so any space would point to
  // pretty-printed JSON or a plaintext value.
  EXPECT_EQ(text.find(' '), std::string::npos) << "written compactly";
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << "never in the clear";
  json entries = file_entries(dir_.path());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries["ftp/3"].get<std::string>().starts_with("v2:"));

  struct stat st {};
  ASSERT_EQ(::stat((dir_ / kFileName).c_str(), &st), 0);
  // Only the permission bits are compared, so that the file type bits do not affect the check.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename(), kFileName) << "no temporary file left behind";
  }

  // Another opening with the same vault key reads the same secrets.
  EXPECT_EQ(open()->secrets_get("ftp/3"), "hunter2 ünïcode");
}

// Sealing the same plaintext twice must give different text, so equal stored values do not show
// that secrets are equal.
TEST_F(SecretStoreTest, SettingAgainKeepsTheLatestUnderAFreshNonce) {
  auto store = open();
  store->secrets_set("k", "same");
  std::string first = file_entries(dir_.path())["k"];
  store->secrets_set("k", "same");
  std::string second = file_entries(dir_.path())["k"];
  EXPECT_NE(first, second);
  store->secrets_set("k", "latest");
  EXPECT_EQ(store->secrets_get("k"), "latest");

  try {
    store->secrets_set("k", "");
    FAIL() << "an empty value must be refused";
  } catch (const Error& e) {
    // The refusal throws before anything is written, so both the in-memory value and the file keep
    // "latest".
    EXPECT_STREQ(e.what(), "value is empty");
  }
  EXPECT_EQ(store->secrets_get("k"), "latest");
  EXPECT_EQ(open()->secrets_get("k"), "latest");
}

TEST_F(SecretStoreTest, RemoveRewritesTheFileEvenForAMissingKey) {
  auto store = open();
  // Removing a key that was never set still creates the file, and its exact compact text shows the
  // empty-entries form.
  store->secrets_remove("never-set");
  EXPECT_EQ(read_text(dir_ / kFileName), R"({"entries":{}})");
  store->secrets_set("a", "1");
  store->secrets_set("b", "2");
  store->secrets_remove("a");
  EXPECT_EQ(store->secrets_get("a"), std::nullopt);
  EXPECT_EQ(file_entries(dir_.path()).size(), 1u);
}

// Stored values as they may be found in the file: what get returns, and whether the
// opening keeps them in the file.
TEST_F(SecretStoreTest, StoredValueCases) {
  const VaultKey key = vault_key();
  // seal() returns "v2:" followed by base64, so substr(3) leaves the raw bytes that the tampering
  // cases modify.
  std::string good = seal(key, "secret");
  std::string raw = *base64_decode(std::string_view(good).substr(3));
  // Each call changes one bit of one raw byte. By the case names, offset 0 is in the nonce, offset
  // 12 is the first ciphertext byte and the last byte is in the tag.
  auto flipped = [&](size_t at) {
    std::string r = raw;
    r[at] = static_cast<char>(r[at] ^ 0x01);
    return "v2:" + base64_encode(r);
  };
  // 34 raw bytes are 12 nonce bytes, 6 for "secret" and 16 of tag. Since 34 mod 3 is 1, the last
  // base64 group holds one byte: two data characters plus "==".
  std::string padded = base64_encode(raw);  // 34 bytes: ends in "=="
  std::string unpadded = padded.substr(0, padded.size() - 2);
  std::string loose_bits = padded;
  {
    // The last data character carries 2 bits of the last byte and 4 zero bits; setting
    // one of those gives the same bytes to a lenient decoder.
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char& c = loose_bits[loose_bits.size() - 3];
    // Setting the lowest bit of the 6-bit index flips one of the four zero bits: index 16 ('Q')
    // becomes 17 ('R'). The decoded bytes stay the same, so only a strict decoder rejects it.
    c = alphabet[alphabet.find(c) | 1];
  }
  VaultKey other = key;
  // Changing one key byte is enough for authentication under the original key to fail.
  other[0] ^= 0xff;
  struct Case {
    const char* name;
    std::string stored;
    std::optional<std::string> expected;
    bool kept_as_is;  // false: converted (a legacy value) or dropped
  };
  const std::vector<Case> cases = {
      {"current form", good, "secret", true},
      {"short v2 value (27 bytes)", "v2:" + base64_encode(std::string(27, 'x')), std::nullopt,
       true},
      {"bad base64", "v2:not*base64!", std::nullopt, true},
      {"base64 without padding", "v2:" + unpadded, std::nullopt, true},
      {"non-canonical padding bits", "v2:" + loose_bits, std::nullopt, true},
      {"flipped nonce byte", flipped(0), std::nullopt, true},
      {"flipped ciphertext byte", flipped(12), std::nullopt, true},
      {"flipped tag byte", flipped(raw.size() - 1), std::nullopt, true},
      {"sealed under another key", seal(other, "secret"), std::nullopt, true},
      {"not UTF-8 inside", seal(key, "\xff\xfe"), std::nullopt, true},
      {"legacy value", legacy_encode("old-password"), "old-password", false},
      {"legacy upper-case hex",
       [] {
         // The upper-cased legacy text must still decode, so the legacy hex reader ignores case.
         std::string s = legacy_encode("Mixed");
         for (auto& c : s) c = static_cast<char>(std::toupper(c));
         return s;
       }(),
       "Mixed", false},
      {"legacy empty value", "", "", false},
      {"legacy odd length", legacy_encode("abc") + "1", std::nullopt, false},
      {"legacy non-hex pair", "zz" + legacy_encode("abc"), std::nullopt, false},
      {"legacy not UTF-8", legacy_encode("\xc3"), std::nullopt, false},
      {"two characters", "v2", std::nullopt, false},
  };
  json entries = json::object();
  // Every case is keyed by its name, so one file and one opening exercise all of them together.
  for (const auto& c : cases) entries[c.name] = c.stored;
  write_text(dir_ / kFileName, json{{"entries", entries}}.dump());

  // This opening is what converts legacy values and drops unreadable ones; the file read next
  // shows the result.
  auto store = open();
  json after = file_entries(dir_.path());
  for (const auto& c : cases) {
    // The check runs after the opening rewrote the file, so it shows what get returns for the
    // value the store kept.
    EXPECT_EQ(store->secrets_get(c.name), c.expected) << c.name;
    if (c.kept_as_is) {
      EXPECT_EQ(after[c.name], c.stored) << c.name;
    } else if (c.expected) {
      EXPECT_TRUE(after[c.name].get<std::string>().starts_with("v2:")) << c.name << " converted";
    } else {
      // Values that are neither the v2 form nor valid legacy hex, such as "v2" alone, are removed
      // from the file, while bad v2 values stay as they were.
      EXPECT_FALSE(after.contains(c.name)) << c.name << " dropped";
    }
  }
  // Converted values read the same after the next opening.
  EXPECT_EQ(open()->secrets_get("legacy value"), "old-password");
}

TEST_F(SecretStoreTest, AFileWithoutOlderValuesIsNotRewrittenByOpening) {
  // Leading spaces, an unknown field and a trailing newline all stay byte for byte, so an opening
  // with nothing to convert writes nothing.
  std::string text = "  {\"entries\":{}, \"other\": 1}\n";
  write_text(dir_ / kFileName, text);
  // The returned store is destroyed at once, so destruction does not write either.
  open();
  EXPECT_EQ(read_text(dir_ / kFileName), text);
}

// A key store whose operations fail, for the opening's error paths.
class FailingKeyStore : public platform::KeyStore {
 public:
  // Chooses which key-store call throws; the later steps still need the earlier ones to succeed.
  enum class Step { kOpen, kGet, kSet };
  explicit FailingKeyStore(Step step) : step_(step) {}
  std::unique_ptr<platform::KeyEntry> open(std::string_view, std::string_view) override {
    if (step_ == Step::kOpen) throw Error("no secret service");
    // For kGet and kSet, opening succeeds and the returned entry carries the step.
    return std::make_unique<Entry>(step_);
  }

 private:
  class Entry : public platform::KeyEntry {
   public:
    explicit Entry(Step step) : step_(step) {}
    std::optional<std::string> get_password() override {
      if (step_ == Step::kGet) throw Error("collection is locked");
      // Reporting no stored key makes the opening create one and call set_password, which is where
      // kSet fails.
      return std::nullopt;
    }
    // Both write operations always throw, whatever the step.
    void set_password(std::string_view) override { throw Error("read-only collection"); }
    void delete_password() override { throw Error("read-only collection"); }

   private:
    Step step_;
  };
  Step step_;
};

TEST_F(SecretStoreTest, OpeningFailures) {
  fs::create_directories(dir_ / "dir-is-here");
  // A regular file here means the data folder "a-file/sub" cannot be created beneath it.
  write_text(dir_ / "a-file", "x");
  struct Case {
    const char* name;
    // "dir" makes a folder at the secrets file's path, so reading it fails.
    std::string file;  // contents of secrets.dat; "-" for none
    std::shared_ptr<platform::KeyStore> keys;
    // When empty, the memory key store holds no key, so the opening goes on to create one.
    std::optional<std::string> vault_key_text;
    std::string data_dir;
    // The outer message alone; expected_full is the outer and inner messages joined by ": ", and
    // it is checked only when given.
    std::string expected;  // the outer message
    std::string expected_full = "";
  };
  using Step = FailingKeyStore::Step;
  const std::vector<Case> cases = {
      {"16-byte vault key", "-", nullptr, base64_encode(std::string(16, 'k')), "d1",
       "vault key must be 32 bytes, got 16"},
      {"vault key not base64", "-", nullptr, "not base64!", "d2", "vault key is not valid base64"},
      {"key store unreachable",
       "-",
       std::make_shared<FailingKeyStore>(Step::kOpen),
       {},
       "d3",
       "opening Keychain entry for vault key",
       "opening Keychain entry for vault key: no secret service"},
      {"key store read fails",
       "-",
       std::make_shared<FailingKeyStore>(Step::kGet),
       {},
       "d4",
       "reading vault key from Keychain: collection is locked"},
      {"key store write fails",
       "-",
       std::make_shared<FailingKeyStore>(Step::kSet),
       {},
       "d5",
       "writing vault key to Keychain",
       "writing vault key to Keychain: read-only collection"},
      {"data folder is a file",
       "-",
       nullptr,
       {},
       "a-file/sub",
       "creating data dir " + (dir_ / "a-file/sub").string()},
      {"secrets.dat is a folder",
       "dir",
       nullptr,
       {},
       "d6",
       "reading secrets file " + (dir_ / "d6" / kFileName).string()},
      {"missing entries", R"({"other":{}})", nullptr, {}, "d7", "missing field `entries`"},
      {"repeated entries",
       R"({"entries":{},"entries":{}})",
       nullptr,
       {},
       "d8",
       "duplicate field `entries`"},
      {"not UTF-8",
       "{\"entries\":{\"k\":\"\xff\"}}",
       nullptr,
       {},
       "d9",
       "reading secrets file " + (dir_ / "d9" / kFileName).string()},
  };
  // Each case uses its own data folder (d1, d2, ...), so files left by one case cannot affect
  // another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path data = dir_ / c.data_dir;
    if (c.file == "dir") {
      fs::create_directories(data / kFileName);
    } else if (c.file != "-") {
      fs::create_directories(data);
      write_text(data / kFileName, c.file);
    }
    // A fresh key store per case, so a key created by one case is not seen by the next.
    auto keys = std::make_shared<platform::MemoryKeyStore>();
    if (c.vault_key_text)
      keys->put(std::string(kKeyStoreService), "secrets-vault-key", *c.vault_key_text);
    try {
      SecretStore::open(data, c.keys ? c.keys : keys);
      // ADD_FAILURE is non-fatal, so the remaining cases still run after one that opens
      // unexpectedly.
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.expected);
      if (!c.expected_full.empty()) {
        EXPECT_EQ(e.full(), c.expected_full);
      }
    }
  }
}

TEST_F(SecretStoreTest, AnEmptyOrBlankFileFailsWithTheEndOfInputErrorAndStays) {
  // Both an empty file and one with only white space must fail the same way.
  for (std::string text : {"", " \n\t "}) {
    write_text(dir_ / kFileName, text);
    try {
      open();
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_NE(e.full().find("unexpected end of input"), std::string::npos) << e.full();
    }
    // A failed opening must not replace the unreadable file with an empty one.
    EXPECT_EQ(read_text(dir_ / kFileName), text);
  }
}

TEST_F(SecretStoreTest, FirstRunCreatesTheVaultKeyAndALostKeyHidesOldValues) {
  auto fresh = std::make_shared<platform::MemoryKeyStore>();
  auto store = SecretStore::open(dir_.path(), fresh);
  auto created = fresh->get(std::string(kKeyStoreService), "secrets-vault-key");
  ASSERT_TRUE(created);
  // 44 characters is the base64 length of 32 bytes, matching the fixture's key format.
  EXPECT_EQ(created->size(), 44u);
  EXPECT_EQ(base64_decode(*created)->size(), 32u);
  EXPECT_FALSE(fs::exists(dir_ / kFileName));
  store->secrets_set("k", "v");

  // Surrounding white space in the stored key text is allowed.
  fresh->put(std::string(kKeyStoreService), "secrets-vault-key", " " + *created + "\n");
  EXPECT_EQ(SecretStore::open(dir_.path(), fresh)->secrets_get("k"), "v");

  // Another key: the value is still in the file but reads as missing.
  auto replaced = std::make_shared<platform::MemoryKeyStore>();
  // An empty key store makes the opening generate a new random key, which cannot open values
  // sealed before.
  auto reopened = SecretStore::open(dir_.path(), replaced);
  EXPECT_EQ(reopened->secrets_get("k"), std::nullopt);
  // Values that fail to open are kept in the file, not dropped, so restoring the old key would
  // make them readable again.
  EXPECT_TRUE(file_entries(dir_.path()).contains("k"));
}

TEST_F(SecretStoreTest, ClearingAnFtpPasswordRemovesBothSchemes) {
  auto store = open();
  store->secrets_set("ftp/7", "pw7");
  store->secrets_set("ftp/8", "pw8");
  keys_->put(std::string(kKeyStoreService), "ftp_7", "older-pw7");
  // Clears both the "ftp/7" entry in the file and the key-store entry "ftp_7" under the same
  // service.
  store->clear_ftp_password(7);
  EXPECT_EQ(store->secrets_get("ftp/7"), std::nullopt);
  EXPECT_EQ(store->secrets_get("ftp/8"), "pw8");
  EXPECT_FALSE(keys_->contains(std::string(kKeyStoreService), "ftp_7"));
  // No older password to delete: still a success.
  EXPECT_NO_THROW(store->clear_ftp_password(8));
  EXPECT_EQ(store->secrets_get("ftp/8"), std::nullopt);
  // Clearing FTP passwords leaves the vault key entry in place.
  EXPECT_TRUE(keys_->contains(std::string(kKeyStoreService), "secrets-vault-key"));
}

TEST_F(SecretStoreTest, TheProcessWideStoreOpensOnce) {
  try {
    // The store is process-wide, so this check holds only if nothing earlier in the process has
    // called init().
    store();
    FAIL() << "store() before init";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "secrets::store() called before secrets::init()");
  }
  // A failed opening leaves it closed.
  keys_->put(std::string(kKeyStoreService), "secrets-vault-key", "short");
  // A key that fails validation makes init() throw and leaves the process-wide store unset.
  EXPECT_THROW(init(dir_.path(), keys_), Error);
  EXPECT_THROW(store(), Error);

  keys_->put(std::string(kKeyStoreService), "secrets-vault-key", key_text_);
  init(dir_.path(), keys_);
  SecretStore* first = &store();
  store().secrets_set("catalog_sync.token", "t");
  // Once a store is open, later init() calls are ignored: the same instance stays and the other
  // folder is never created.
  init(dir_ / "elsewhere", keys_);
  EXPECT_EQ(&store(), first);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(SecretStoreTest, ConcurrentSetsLeaveOneConsistentFile) {
  auto store = open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads share one store, each writing only its own key, so the last value written for
    // each key is "24" (i runs 0 to 24).
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) store->secrets_set("k" + std::to_string(t), std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  // A fresh opening reads the file, so all four final values must have reached disk and none of
  // them was lost to another thread's write.
  auto reopened = open();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(reopened->secrets_get("k" + std::to_string(t)), "24");
}

// A writer killed at any moment leaves the old or the new file, never a partial one.
TEST_F(SecretStoreTest, AWriterKilledDuringSetsAlwaysLeavesAFileThatParses) {
  // A readable counter exists before the first kill, so even a writer killed before its first set
  // leaves a valid file.
  open()->secrets_set("counter", "0");
  // A fixed seed makes the kill delays, from 0 to 20 ms, the same on every run.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  int killed_with_file = 0;
  for (int round = 0; round < 40; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The writer: sets as fast as it can until it is killed.
      try {
        auto store = open();
        // The 4 KiB padding value makes each write larger, so more kills land while a write is in
        // progress.
        std::string big(4096, 'x');
        for (long i = 1;; ++i) {
          store->secrets_set("counter", std::to_string(i));
          store->secrets_set("padding", big + std::to_string(i));
        }
      } catch (...) {
      }
      ::_exit(3);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    // SIGKILL cannot be caught, so the writer gets no chance to finish or clean up a write.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;

    std::string text = read_text(dir_ / kFileName);
    // Parsing the raw text shows the file is whole; the opening after it then shows the counter
    // can still be decrypted.
    ASSERT_NO_THROW(parse_stored_secrets(text)) << "round " << round << ": " << text.size();
    auto store = open();
    auto counter = store->secrets_get("counter");
    ASSERT_TRUE(counter) << "round " << round;
    ++killed_with_file;
  }
  // Each ASSERT above ends the test on failure, so 40 means every round reached this check.
  EXPECT_EQ(killed_with_file, 40);
}

}  // namespace
}  // namespace tessary::secrets
