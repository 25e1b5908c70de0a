// FTP destinations through the dispatcher on a real migrated database and the real secret
// store: the records and their defaults, the password kept only in the secret store (and
// moved there from the older key-store item), and the connection test against vsftpd and
// scripted servers on 127.0.0.1.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/key_store.h"
#include "secrets/store.h"
#include "support/command_fixture.h"
#include "support/ftp_servers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;
using ::testing::HasSubstr;
using ::testing::Not;

// A distinctive password, so that scanning files, JSON replies and logs for this exact text shows
// whether it ever leaked out of the secret store.
constexpr const char* kPassword = "pw-Vq73-only-in-the-vault";

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string rather
// than an error.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Shared fixture. `ok`, `error` and `db()` come from CommandFixture, and the password helpers here
// reach the one secret store of this process.
class Destinations : public ::testing::Test, public CommandFixture {
 protected:
  // The process-wide secret store, opened once with an in-memory key store.
  static platform::MemoryKeyStore& keys() {
    // Function-local static, so the secret store's directory lives until the process ends and
    // every later test reuses it.
    static TempDir dir;
    // Runs once per process, on the first call of keys() or store(). After that the store stays
    // open, which the first test relies on.
    static const auto store = [] {
      auto k = std::make_shared<platform::MemoryKeyStore>();
      secrets::init(dir.path(), k);
      return k;
    }();
    // Hands out the in-memory key store so a test can plant or inspect items of the older password
    // scheme directly.
    return *store;
  }
  static secrets::SecretStore& store() {
    // Called only for its side effect of opening the store, because secrets::store() throws an
    // Error while the store is closed.
    keys();
    return secrets::store();
  }

  // The create reply is the new row's id.
  std::int64_t create(const ipc::Json& input) {
    return ok("ftp_destinations_create", {{"input", input}}).get<std::int64_t>();
  }
  ipc::Json get(std::int64_t id) { return ok("ftp_destinations_get", {{"id", id}}); }
  ipc::Json test(std::int64_t id) { return ok("ftp_destinations_test", {{"id", id}}); }
  // A successful set replies with null. ASSERT in a void helper stops only this helper, so the
  // calling test goes on after a failure.
  void set_password(std::int64_t id, const std::string& pw) {
    ASSERT_EQ(ok("ftp_destinations_set_password", {{"id", id}, {"password", pw}}), nullptr);
  }
  // The writer is scoped to this call and released when it returns, before the next command runs.
  void exec(const std::string& sql) {
    auto w = db().writer();
    w->exec(sql);
  }
  // Every field of an update, from the stored record, with `changes` applied.
  ipc::Json update_of(std::int64_t id, const ipc::Json& changes) {
    // Starts from the stored record and drops the flags, last-test results and timestamps that the
    // record reports but the update input is built without. That leaves a complete, valid update
    // for the id.
    ipc::Json in = get(id);
    for (const char* k : {"password_present", "last_tested_at", "last_test_ok", "last_test_error",
                          "created_at", "updated_at"}) {
      in.erase(k);
    }
    // Keys in `changes` overwrite or add to the copied fields. Every other field keeps its stored
    // value.
    for (const auto& [k, v] : changes.items()) in[k] = v;
    return in;
  }
  // The reply shape of ftp_destinations_test. For example, outcome("host is empty") gives {"ok":
  // false, "error": "host is empty"}, and outcome(nullptr) gives {"ok": true, "error": null}.
  static ipc::Json outcome(const char* error) {
    return {{"ok", error == nullptr}, {"error", error ? ipc::Json(error) : ipc::Json(nullptr)}};
  }
};

// Declared first: once a test opens the process-wide store it stays open in this process.
TEST_F(Destinations, WithTheSecretStoreClosedPasswordsAreNeitherReadNorWritten) {
  // Probe: while the store is closed, secrets::store() throws Error. If it returns, an earlier
  // test opened it, and this test cannot run.
  try {
    secrets::store();
    GTEST_SKIP() << "the secret store was opened by an earlier test in this process";
  } catch (const Error&) {
  }
  // Captures the command log so the warning written by the delete below can be checked.
  LogCapture log("tessary_desktop_lib::commands::ftp");
  // Creating a record needs no secret store.
  const auto id = create({{"name", "Club"}, {"host", "127.0.0.1"}});
  // The shared start of the three closed-store messages. Each command appends its own verb:
  // stored, removed or read.
  const std::string closed = "the secret store is not open, so the FTP password cannot be ";
  EXPECT_EQ(error("ftp_destinations_set_password", {{"id", id}, {"password", kPassword}}),
            closed + "stored");
  EXPECT_EQ(error("ftp_destinations_clear_password", {{"id", id}}), closed + "removed");
  EXPECT_EQ(error("ftp_destinations_test", {{"id", id}}), closed + "read");
  // The empty-password check comes before the store is consulted: even with the store closed, the
  // reply is "password is empty".
  EXPECT_EQ(error("ftp_destinations_set_password", {{"id", id}, {"password", ""}}),
            "password is empty");
  // None of the failed calls set the password flag or recorded a connection test.
  EXPECT_EQ(get(id)["password_present"], false);
  EXPECT_EQ(get(id)["last_tested_at"], nullptr);

  // Delete still succeeds with the store closed. The failed secret removal shows up only as the
  // warning checked next.
  EXPECT_EQ(ok("ftp_destinations_delete", {{"id", id}}), nullptr);
  EXPECT_EQ(get(id), nullptr);
  EXPECT_TRUE(log.has_line("warning clearing secrets for ftp destination " + std::to_string(id) +
                           ": " + closed + "removed"))
      << log.text();
}

// Create fills defaults for every field left out, trims only name, host and username, and
// range-checks nothing.
TEST_F(Destinations, CreateTakesDefaultsTrimsThreeFieldsAndStoresValuesAsGiven) {
  // A freshly migrated database has no destinations.
  EXPECT_EQ(ok("ftp_destinations_list"), ipc::Json::array());
  const auto id = create({{"name", "Club"}, {"host", "ftp.example.com"}});
  const auto d = get(id);
  // The whole record, so any new or changed default shows here. On create, updated_at equals
  // created_at.
  EXPECT_EQ(d, (ipc::Json{{"id", id},
                          {"name", "Club"},
                          {"host", "ftp.example.com"},
                          {"port", 21},
                          {"username", ""},
                          {"remote_path", "/"},
                          {"max_long_edge", 0},
                          {"jpeg_quality", 85},
                          {"embed_metadata", true},
                          {"secure", false},
                          {"password_present", false},
                          {"last_tested_at", nullptr},
                          {"last_test_ok", false},
                          {"last_test_error", nullptr},
                          {"sort_index", 0},
                          {"created_at", d["created_at"]},
                          {"updated_at", d["created_at"]},
                          {"watermark_image_path", nullptr},
                          {"watermark_position", "bottom-right"},
                          {"watermark_opacity", 80},
                          {"watermark_scale_pct", 20}}));
  // The creation time is stored as text.
  EXPECT_TRUE(d["created_at"].is_string());

  // Each case creates its own row, and only the listed fields are compared. The first case shows
  // trimming of Unicode blanks (ideographic space, no-break space, tab, newline) on name, host and
  // username only. The array cases follow the struct's field order, and trailing fields left out
  // take their defaults.
  struct Case {
    ipc::Json input;
    ipc::Json want;  // the fields of the record that must read so
  } cases[] = {
      {{{"name", " \u3000Club\t"},
        {"host", "\n ftp.example.com \u00a0"},
        {"username", "  bob "},
        {"remote_path", " /in coming/ "},
        {"watermark_position", " center"},
        {"watermark_image_path", " /wm.png"}},
       {{"name", "Club"},
        {"host", "ftp.example.com"},
        {"username", "bob"},
        {"remote_path", " /in coming/ "},
        {"watermark_position", " center"},
        {"watermark_image_path", " /wm.png"}}},
      // Nothing is range-checked.
      {{{"name", "   "},
        {"host", " "},
        {"port", -1},
        {"jpeg_quality", 500},
        {"watermark_position", "middle"},
        {"watermark_opacity", -3},
        {"max_long_edge", -10}},
       {{"name", ""},
        {"host", ""},
        {"port", -1},
        {"jpeg_quality", 500},
        {"watermark_position", "middle"},
        {"watermark_opacity", -3},
        {"max_long_edge", -10}}},
      {{{"name", "Big"},
        {"host", "h"},
        {"port", 70000},
        {"secure", true},
        {"embed_metadata", false},
        {"sort_index", -4}},
       {{"port", 70000}, {"secure", true}, {"embed_metadata", false}, {"sort_index", -4}}},
      // The array form, trailing fields left out.
      {{"Arr", "h", 2121, "u"},
       {{"name", "Arr"}, {"port", 2121}, {"username", "u"}, {"remote_path", "/"}}},
      {{"All", "h", 1, "u", "/r", 2000, 70, false, true, 3, "/w.png", "top-left", 50, 10},
       {{"max_long_edge", 2000},
        {"jpeg_quality", 70},
        {"embed_metadata", false},
        {"secure", true},
        {"sort_index", 3},
        {"watermark_image_path", "/w.png"},
        {"watermark_position", "top-left"},
        {"watermark_opacity", 50},
        {"watermark_scale_pct", 10}}},
  };
  // On a mismatch, the message names the input and the key.
  for (const auto& c : cases) {
    const auto stored = get(create(c.input));
    for (const auto& [k, v] : c.want.items()) EXPECT_EQ(stored[k], v) << c.input << " " << k;
  }
}

// Malformed create and update inputs come back as argument errors, and none of them writes
// anything.
TEST_F(Destinations, UndecodableInputsAreRefusedAndStoreNothing) {
  // One existing row, so the check at the end compares against a non-empty list.
  const auto id = create({{"name", "Club"}, {"host", "h"}});
  const auto before = ok("ftp_destinations_list");
  const std::string create_pre = "invalid args `input` for command `ftp_destinations_create`: ";
  const std::string update_pre = "invalid args `input` for command `ftp_destinations_update`: ";
  // `full` is a complete, valid update for `id`. The two lambdas each derive an input that differs
  // from it in a single key.
  ipc::Json full = update_of(id, {});
  auto without = [&](const char* key) {
    ipc::Json in = full;
    in.erase(key);
    return in;
  };
  auto with = [&](const char* key, ipc::Json v) {
    ipc::Json in = full;
    in[key] = std::move(v);
    return in;
  };
  // The cases cover missing required fields, wrong JSON types, and 9223372036854775808 (2^63, one
  // above the largest i64). They also cover a one-element array where the array form wants 14, and
  // an explicit null for `secure` in an update, which is refused although leaving `secure` out is
  // allowed.
  struct Case {
    const char* command;
    ipc::Json input;
    std::string want;
  } cases[] = {
      {"ftp_destinations_create", {{"name", "N"}}, create_pre + "missing field `host`"},
      {"ftp_destinations_create", {{"host", "h"}}, create_pre + "missing field `name`"},
      {"ftp_destinations_create",
       {{"name", "N"}, {"host", "h"}, {"port", 21.5}},
       create_pre + "invalid type: floating point `21.5`, expected i64"},
      {"ftp_destinations_create",
       {{"name", "N"}, {"host", "h"}, {"secure", 1}},
       create_pre + "invalid type: integer `1`, expected a boolean"},
      {"ftp_destinations_create",
       {{"name", "N"}, {"host", "h"}, {"port", 9223372036854775808u}},
       create_pre + "invalid value: integer `9223372036854775808`, expected i64"},
      {"ftp_destinations_create",
       {"N"},
       create_pre + "invalid length 1, expected struct NewFtpDestination with 14 elements"},
      {"ftp_destinations_update", without("port"), update_pre + "missing field `port`"},
      {"ftp_destinations_update", without("sort_index"), update_pre + "missing field `sort_index`"},
      {"ftp_destinations_update", without("id"), update_pre + "missing field `id`"},
      {"ftp_destinations_update", with("secure", nullptr),
       update_pre + "invalid type: null, expected a boolean"},
      {"ftp_destinations_update", with("port", 21.5),
       update_pre + "invalid type: floating point `21.5`, expected i64"},
  };
  // Each call must fail with exactly the decoder's message.
  for (const auto& c : cases) {
    EXPECT_EQ(error(c.command, {{"input", c.input}}), c.want) << c.input;
  }
  // The list is unchanged, so no refused call stored a partial row.
  EXPECT_EQ(ok("ftp_destinations_list"), before);
}

// Leaving `secure` out of an update keeps the stored value. Only an explicit false turns TLS off.
TEST_F(Destinations, UpdateKeepsTlsUnlessTurnedOffExplicitly) {
  const auto id = create({{"name", "Club"}, {"host", "h"}, {"secure", true}});
  // The statement has no WHERE clause, but this is the only row. It sets fields that an update
  // must leave alone, so they can be checked afterwards.
  exec(
      "UPDATE ftp_destinations SET password_present = 1, last_tested_at = '2001-01-01', "
      "last_test_ok = 1, created_at = '2001-01-01', updated_at = '2001-01-01'");
  // The cases run in order on the same row, so each starts from the state the previous one left.
  // The third case ("kept off") depends on the second having turned TLS off.
  struct Case {
    ipc::Json changes;
    bool secure_after;
  } cases[] = {
      {{{"port", 990}}, true},       // left out: kept on
      {{{"secure", false}}, false},  // explicit false: off
      {ipc::Json::object(), false},  // left out: kept off
      {{{"secure", true}, {"name", " Renamed "}}, true},
  };
  for (const auto& c : cases) {
    // update_of copies the stored `secure`. Removing that key unless the case sets it makes the
    // command see `secure` as truly left out.
    ipc::Json in = update_of(id, c.changes);
    if (!c.changes.contains("secure")) in.erase("secure");
    EXPECT_EQ(ok("ftp_destinations_update", {{"input", in}}), nullptr) << in;
    EXPECT_EQ(get(id)["secure"], c.secure_after) << in;
  }
  // Port 990 from the first case survives the later updates because each update_of copies the
  // stored values. The name comes back trimmed, and the fields set by the raw statement are
  // untouched except updated_at.
  const auto d = get(id);
  EXPECT_EQ(d["name"], "Renamed");
  EXPECT_EQ(d["port"], 990);
  EXPECT_EQ(d["password_present"], true);
  EXPECT_EQ(d["last_tested_at"], "2001-01-01");
  EXPECT_EQ(d["last_test_ok"], true);
  EXPECT_EQ(d["created_at"], "2001-01-01");
  EXPECT_NE(d["updated_at"], "2001-01-01");

  // The array form: the optional trailing fields take their defaults.
  exec("UPDATE ftp_destinations SET watermark_position = 'center'");
  // The array form holds id and then ten fields, from name through sort_index. The four watermark
  // fields are left out and take their defaults, so the position set to 'center' above returns to
  // bottom-right.
  EXPECT_EQ(ok("ftp_destinations_update",
               {{"input", {id, "Arr", "h", 21, "u", "/", 0, 85, true, true, 0}}}),
            nullptr);
  EXPECT_EQ(get(id)["name"], "Arr");
  EXPECT_EQ(get(id)["watermark_position"], "bottom-right");
}

// The list is ordered by sort_index, then by name. Update, delete and clear-password on an unknown
// id succeed silently, and only the connection test reports it as not found.
TEST_F(Destinations, ListOrderAndUnknownIds) {
  // Opened so that clear-password below reaches the store instead of failing with the closed-store
  // error.
  store();
  for (auto [name, sort] : std::vector<std::pair<const char*, int>>{
           {"beta", 0}, {"alpha", 0}, {"Alpha", 0}, {"zulu", -1}, {"Beta", 1}}) {
    create({{"name", name}, {"host", "h"}, {"sort_index", sort}});
  }
  Names names;
  for (const auto& d : ok("ftp_destinations_list")) names.push_back(d["name"].get<std::string>());
  // zulu (-1) comes first and Beta (1) last. Within sort_index 0, names compare regardless of
  // case, with "Alpha" ahead of "alpha". Insertion order (beta, alpha, Alpha) plays no part.
  EXPECT_EQ(names, (Names{"zulu", "Alpha", "alpha", "beta", "Beta"}));

  const auto before = ok("ftp_destinations_list");
  const std::int64_t unknown = 999;
  EXPECT_EQ(get(unknown), nullptr);
  // A valid update taken from an existing row, with only the id changed to one that has no row.
  ipc::Json update = update_of(before[0]["id"].get<std::int64_t>(), {{"id", unknown}});
  EXPECT_EQ(ok("ftp_destinations_update", {{"input", update}}), nullptr);
  EXPECT_EQ(ok("ftp_destinations_delete", {{"id", unknown}}), nullptr);
  EXPECT_EQ(ok("ftp_destinations_clear_password", {{"id", unknown}}), nullptr);
  EXPECT_EQ(ok("ftp_destinations_list"), before);
  EXPECT_EQ(error("ftp_destinations_test", {{"id", unknown}}), "destination 999 not found");
}

// Passwords are written only to the secret store. Blanks count as a password, and clearing also
// removes an item of the older key-store scheme.
TEST_F(Destinations, PasswordsLiveOnlyInTheSecretStore) {
  store();
  const auto id = create({{"name", "Club"}, {"host", "h"}});
  // Backdates updated_at so that a later change to it can be seen.
  exec("UPDATE ftp_destinations SET updated_at = '2001-01-01'");

  // An empty password is refused before anything is written: the flag, updated_at and the store
  // all stay as they were.
  EXPECT_EQ(error("ftp_destinations_set_password", {{"id", id}, {"password", ""}}),
            "password is empty");
  EXPECT_EQ(get(id)["password_present"], false);
  EXPECT_EQ(get(id)["updated_at"], "2001-01-01");
  EXPECT_FALSE(store().secrets_get(secrets::ftp_password_key(id)));

  // A password of spaces is accepted and stored untrimmed.
  set_password(id, "   ");  // blanks are a password
  EXPECT_EQ(get(id)["password_present"], true);
  EXPECT_NE(get(id)["updated_at"], "2001-01-01");
  EXPECT_EQ(store().secrets_get(secrets::ftp_password_key(id)), "   ");

  set_password(id, kPassword);
  EXPECT_EQ(store().secrets_get(secrets::ftp_password_key(id)), kPassword);
  // Neither the single record nor the list exposes the password text.
  EXPECT_THAT(get(id).dump(), Not(HasSubstr(kPassword)));
  EXPECT_THAT(ok("ftp_destinations_list").dump(), Not(HasSubstr(kPassword)));
  {
    // A TRUNCATE checkpoint copies the write-ahead log into the main database file and empties the
    // log. The scan below then sees every page written so far.
    auto w = db().writer();
    w->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // Checks every file beside the database, including any WAL or shared-memory file.
  for (const auto& e : fs::directory_iterator(db().path().parent_path())) {
    EXPECT_THAT(file_bytes(e.path()), Not(HasSubstr(kPassword))) << e.path();
  }
  // The secret store's own file does not hold the password as plain text either.
  EXPECT_THAT(file_bytes(store().path()), Not(HasSubstr(kPassword)));

  // Plants an item of the older scheme, account "ftp_<id>", so the clear below can be seen to
  // remove it as well.
  keys().put(std::string(secrets::kKeyStoreService), "ftp_" + std::to_string(id), "older");
  EXPECT_EQ(ok("ftp_destinations_clear_password", {{"id", id}}), nullptr);
  EXPECT_EQ(get(id)["password_present"], false);
  EXPECT_FALSE(store().secrets_get(secrets::ftp_password_key(id)));
  EXPECT_FALSE(
      keys().contains(std::string(secrets::kKeyStoreService), "ftp_" + std::to_string(id)));
  // A password for an id without a row is stored and changes no row.
  set_password(id + 100, "orphan");
  // The store is keyed by destination id alone.
  EXPECT_EQ(store().secrets_get(secrets::ftp_password_key(id + 100)), "orphan");
}

// The first connection test moves an older key-store password into the secret store. The password
// flag stays as it was.
TEST_F(Destinations, APasswordOfTheOlderSchemeMovesIntoTheStoreOnFirstUse) {
  // The secret store must be open for the move to happen.
  store();
  // A host of blanks: the test gets its password, then fails without a network.
  const auto id = create({{"name", "Club"}, {"host", "  "}});
  const std::string service(secrets::kKeyStoreService);
  const std::string account = "ftp_" + std::to_string(id);
  // The store outlives each test's database, whose ids start again at 1.
  store().secrets_remove(secrets::ftp_password_key(id));
  keys().put(service, account, kPassword);

  // The test finds no password in the store, takes the older item, moves it, and then fails on the
  // empty host without touching the network.
  EXPECT_EQ(test(id), outcome("host is empty"));
  EXPECT_EQ(store().secrets_get(secrets::ftp_password_key(id)), kPassword);
  // The older item is gone once it has been moved.
  EXPECT_FALSE(keys().contains(service, account));
  const auto d = get(id);
  EXPECT_EQ(d["password_present"], false);  // the move does not touch the flag
  EXPECT_EQ(d["last_test_ok"], false);
  EXPECT_EQ(d["last_test_error"], "host is empty");
  EXPECT_TRUE(d["last_tested_at"].is_string());

  // Without any password the test records nothing.
  const auto bare = create({{"name", "Bare"}, {"host", "127.0.0.1"}});
  // Removes any value an earlier test left under this reused id.
  store().secrets_remove(secrets::ftp_password_key(bare));
  // A marker that would change if a test result were recorded.
  exec("UPDATE ftp_destinations SET last_tested_at = '2001-01-01' WHERE id = " +
       std::to_string(bare));
  // A missing password comes back as a command error, not as a test outcome, and the row keeps its
  // old test fields.
  EXPECT_EQ(error("ftp_destinations_test", {{"id", bare}}),
            "password not configured — set it first");
  EXPECT_EQ(get(bare)["last_tested_at"], "2001-01-01");
  EXPECT_EQ(get(bare)["last_test_error"], nullptr);
}

// Deleting a destination keeps its send-log rows, unlinked, and removes only its own secret.
TEST_F(Destinations, DeleteKeepsTheSendLogAndRemovesTheSecret) {
  store();
  const auto id = create({{"name", "Club"}, {"host", "h"}});
  const auto other = create({{"name", "Other"}, {"host", "h2"}});
  set_password(id, kPassword);
  set_password(other, "other-pw");
  // Two send rows for `id` and one for `other`.
  exec("INSERT INTO ftp_sends (destination_id, destination_name, destination_host) VALUES (" +
       std::to_string(id) + ", 'Club', 'h'), (" + std::to_string(id) + ", 'Club', 'h'), (" +
       std::to_string(other) + ", 'Other', 'h2')");

  EXPECT_EQ(ok("ftp_destinations_delete", {{"id", id}}), nullptr);
  EXPECT_EQ(get(id), nullptr);
  // Only the deleted destination's secret is gone. The other password is kept.
  EXPECT_FALSE(store().secrets_get(secrets::ftp_password_key(id)));
  EXPECT_EQ(store().secrets_get(secrets::ftp_password_key(other)), "other-pw");
  auto w = db().writer();
  // The deleted destination's two rows survive with destination_id set to NULL, keeping their
  // copied name and host.
  EXPECT_EQ(w->execAndGet("SELECT count(*) FROM ftp_sends WHERE destination_id IS NULL AND "
                          "destination_name = 'Club' AND destination_host = 'h'")
                .getInt64(),
            2);
  EXPECT_EQ(w->execAndGet("SELECT count(*) FROM ftp_sends WHERE destination_id = " +
                          std::to_string(other))
                .getInt64(),
            1);
}

// The connection test against real servers: vsftpd for the passing logins (plain and
// FTPS), a scripted pyftpdlib server for a wrong password and a NOOP refusal.
class ConnectionTest : public Destinations {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ca_ = new TestCa(dir_->path());
    trusted_ = new TrustedCa(ca_->cert());
    cert_ = new CertFiles(ca_->issue("server", "IP:127.0.0.1,DNS:localhost"));
  }
  // Freed in the reverse order of creation.
  static void TearDownTestSuite() {
    delete cert_;
    delete trusted_;
    delete ca_;
    delete dir_;
  }

  // Creates the destination without setting a password; each case sets its own.
  std::int64_t destination(int port, const std::string& user, bool secure) {
    const auto id = create({{"name", "Server"},
                            {"host", "127.0.0.1"},
                            {"port", port},
                            {"username", user},
                            {"secure", secure}});
    return id;
  }
  // Checks that the row records the last test: its outcome, its error (null on success) and a
  // timestamp.
  void expect_recorded(std::int64_t id, const char* error) {
    const auto d = get(id);
    EXPECT_EQ(d["last_test_ok"], error == nullptr);
    EXPECT_EQ(d["last_test_error"], error ? ipc::Json(error) : ipc::Json(nullptr));
    EXPECT_TRUE(d["last_tested_at"].is_string());
  }
  // Options for a scripted server that serves a per-test folder and accepts the user alice with
  // kPassword. Any options passed in are kept.
  ipc::Json scripted(nlohmann::json options) {
    fs::create_directories(temp_ / "served");
    options["root"] = (temp_ / "served").string();
    options["user"] = "alice";
    options["password"] = kPassword;
    return options;
  }

  static TempDir* dir_;
  static TestCa* ca_;
  static TrustedCa* trusted_;
  static CertFiles* cert_;
  // Per test, so each test gets a fresh served folder.
  TempDir temp_;
};
TempDir* ConnectionTest::dir_ = nullptr;
TestCa* ConnectionTest::ca_ = nullptr;
TrustedCa* ConnectionTest::trusted_ = nullptr;
CertFiles* ConnectionTest::cert_ = nullptr;

// A correct login passes over both plain FTP and FTPS, and a pass clears an earlier recorded
// error.
TEST_F(ConnectionTest, VsftpdPassesPlainAndSecure) {
  store();
  // A fresh vsftpd for each mode. The server certificate is given only for FTPS.
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "FTPS" : "FTP");
    TempDir dir;
    VsftpdServer server(dir.path(), secure ? cert_ : nullptr);
    const auto id = destination(server.port(), VsftpdServer::kUser, secure);
    set_password(id, kPassword);
    // A stale error that a passing test must replace with null.
    exec("UPDATE ftp_destinations SET last_test_error = 'earlier failure'");
    EXPECT_EQ(test(id), outcome(nullptr));
    expect_recorded(id, nullptr);
  }
}

// Each failure is returned and recorded with its outermost message. A later pass replaces it, and
// the password never reaches the log.
TEST_F(ConnectionTest, FailuresAreRecordedWithTheirOutermostMessage) {
  store();
  LogCapture log("tessary_desktop_lib::commands::ftp");
  // One default server and one that refuses NOOP with 502, both checking the same user and
  // password.
  ScriptedFtpServer good(scripted(nlohmann::json::object()));
  ScriptedFtpServer no_noop(scripted({{"noop_reply", "502 not today"}}));
  struct Case {
    std::string name;
    std::string host;
    std::int64_t port;
    std::string password;
    std::string want;
  } cases[] = {
      {"wrong password", "127.0.0.1", good.port(), "not-the-password",
       "FTP login failed (check user / password)"},
      {"noop refused", "127.0.0.1", no_noop.port(), kPassword, "NOOP failed"},
      {"negative port", "127.0.0.1", -1, kPassword, "connecting to 127.0.0.1:-1"},
      {"port above 65535", "127.0.0.1", 70000, kPassword, "connecting to 127.0.0.1:70000"},
      {"blank host", " \t", 21, kPassword, "host is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The host is written by raw SQL after create, bypassing create's trimming, so an untrimmed
    // blank host reaches the connection test. The out-of-range ports are stored because create
    // checks no ranges.
    const auto id =
        create({{"name", c.name}, {"host", "127.0.0.1"}, {"port", c.port}, {"username", "alice"}});
    exec("UPDATE ftp_destinations SET host = '" + c.host + "' WHERE id = " + std::to_string(id));
    set_password(id, c.password);
    // The returned outcome and the recorded row must agree.
    EXPECT_EQ(test(id), outcome(c.want.c_str()));
    expect_recorded(id, c.want.c_str());
  }
  // The right password against the same server passes, and clears the recorded failure.
  const auto id = create(
      {{"name", "Fixed"}, {"host", "127.0.0.1"}, {"port", good.port()}, {"username", "alice"}});
  // A failure first, so the pass that follows has a recorded error to clear.
  set_password(id, "wrong");
  EXPECT_EQ(test(id)["ok"], false);
  set_password(id, kPassword);
  EXPECT_EQ(test(id), outcome(nullptr));
  expect_recorded(id, nullptr);
  // No failure message or log line includes the password.
  EXPECT_THAT(log.text(), Not(HasSubstr(kPassword)));
}

}  // namespace
}  // namespace tessary::testing
