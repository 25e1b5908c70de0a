// Crop commands through the dispatcher on the real migrated database, and the read that
// deliveries make (crop_for_path).
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "db/db_fixture.h"
#include "jobs/crops.h"
#include "support/command_fixture.h"
#include "support/log_capture.h"

namespace tessary::testing {
namespace {

// Fixture pairing gtest with the command dispatcher; these helpers run raw SQL on the writer
// connection, reaching the table without going through the crop commands.
class Crops : public ::testing::Test, public CommandFixture {
 protected:
  void exec(const std::string& sql) { db().writer()->exec(sql); }
  std::int64_t count(const std::string& sql) {
    auto w = db().writer();
    return scalar(*w, sql);
  }
  std::string text(const std::string& sql) {
    auto w = db().writer();
    const auto v = column(*w, sql);
    // A query that returns no rows gives an empty string here instead of an error.
    return v.empty() ? "" : v.front();
  }

  // Sends crops_set through the dispatcher and expects success, so every row it writes arrives by
  // the real command path.
  void set(const std::string& path, const ipc::Json& crop) {
    ok("crops_set", {{"filePath", path}, {"crop", crop}});
  }
};

// Builds the object form of the crop argument; the array form accepts the same five values in this
// order.
ipc::Json crop_of(double x, double y, double w, double h, double deg) {
  return {{"crop_x", x}, {"crop_y", y}, {"crop_w", w}, {"crop_h", h}, {"rotation_deg", deg}};
}

TEST_F(Crops, SettingTwiceKeepsOneRowWithTheSecondValuesAndANewerTime) {
  set("/p/a.jpg", crop_of(0.1, 0.2, 0.5, 0.6, 3));
  // The timestamp has whole seconds: age the first write instead of waiting.
  exec("UPDATE photo_crops SET updated_at = '2001-01-01 00:00:00'");
  set("/p/a.jpg", crop_of(0.25, 0.1, 0.5, 0.5, -60));

  // One row after two sets means the second set replaced the first under the same file_path.
  EXPECT_EQ(count("SELECT COUNT(*) FROM photo_crops"), 1);
  // Comparing these timestamps as text works as a time order because both sides use the same
  // fixed-width date and time layout.
  EXPECT_GT(text("SELECT updated_at FROM photo_crops"), "2001-01-01 00:00:00");
  // Stored as given: the angle's range is enforced only when the crop is applied.
  EXPECT_EQ(ok("crops_get", {{"filePath", "/p/a.jpg"}}),
            ipc::Json::parse(R"({"file_path": "/p/a.jpg", "crop_x": 0.25, "crop_y": 0.1,
                                 "crop_w": 0.5, "crop_h": 0.5, "rotation_deg": -60.0})"));
}

// Values travel as 32-bit floats: what the UI sets is what it gets, to the digit, and
// the record keeps its field order.
TEST_F(Crops, ValuesComeBackAsTheyWereSetAndInFieldOrder) {
  set("/p/b.jpg", crop_of(0.1, 0.3, 0.7, 0.9, 1.1));
  const auto got = ok("crops_get", {{"filePath", "/p/b.jpg"}});
  // Compared as text: 0.1 stored as a 32-bit float would print as 0.10000000149011612 if it were
  // widened to double, so an exact match shows the value is printed at float precision.
  EXPECT_EQ(got.dump(),
            R"({"file_path":"/p/b.jpg","crop_x":0.1,"crop_y":0.3,"crop_w":0.7,"crop_h":0.9,)"
            R"("rotation_deg":1.1})");
  // A value written as an integer by another hand is read as its number.
  exec("INSERT INTO photo_crops (file_path, crop_x, crop_w) VALUES ('/p/int.jpg', 0, 1)");
  // The CAST stores the angle with SQLite's INTEGER storage class, so the read must convert it to
  // a number.
  exec("UPDATE photo_crops SET rotation_deg = CAST(5 AS INTEGER) WHERE file_path = '/p/int.jpg'");
  EXPECT_EQ(ok("crops_get", {{"filePath", "/p/int.jpg"}})["rotation_deg"], 5.0);
}

TEST_F(Crops, TheCropArgumentTakesAnObjectOrFiveNumbersAndRefusesTheRest) {
  set("/p/arr.jpg", ipc::Json::array({0, 0.5, 1, 0.5, 2}));  // integers accepted
  EXPECT_EQ(ok("crops_get", {{"filePath", "/p/arr.jpg"}}).dump(),
            R"({"file_path":"/p/arr.jpg","crop_x":0.0,"crop_y":0.5,"crop_w":1.0,"crop_h":0.5,)"
            R"("rotation_deg":2.0})");
  auto extra = crop_of(0, 0, 1, 1, 0);
  // An unknown key does not make the command refuse the crop.
  extra["note"] = "ignored";
  set("/p/extra.jpg", extra);

  struct Case {
    ipc::Json crop;
    std::string error;
  } cases[] = {
      {{{"crop_x", 0}, {"crop_y", 0}, {"crop_w", 1}, {"rotation_deg", 0}},
       "invalid args `crop` for command `crops_set`: missing field `crop_h`"},
      {{{"crop_x", "0.5"}, {"crop_y", 0}, {"crop_w", 1}, {"crop_h", 1}, {"rotation_deg", 0}},
       "invalid args `crop` for command `crops_set`: invalid type: string \"0.5\", expected f32"},
      {ipc::Json::array({0, 0, 1, 1}),
       "invalid args `crop` for command `crops_set`: invalid length 4, expected struct "
       "CropInput with 5 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error("crops_set", {{"filePath", "/p/bad.jpg"}, {"crop", c.crop}}), c.error)
        << c.crop;
  }
  // None of the refused crops left a row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM photo_crops WHERE file_path = '/p/bad.jpg'"), 0);
}

TEST_F(Crops, GetAndClearOfAPathWithoutARowAnswerNull) {
  set("/p/keep.jpg", crop_of(0.1, 0.1, 0.5, 0.5, 0));
  EXPECT_TRUE(ok("crops_get", {{"filePath", "/p/none.jpg"}}).is_null());
  EXPECT_TRUE(ok("crops_clear", {{"filePath", "/p/none.jpg"}}).is_null());
  // Clearing a path that has no row answers null and leaves the other row in place.
  EXPECT_EQ(count("SELECT COUNT(*) FROM photo_crops"), 1);
  // Paths are keys as given: no normalisation.
  EXPECT_TRUE(ok("crops_get", {{"filePath", "/p/./keep.jpg"}}).is_null());

  // Clearing an existing row also answers null; the get that follows confirms the row is gone.
  EXPECT_TRUE(ok("crops_clear", {{"filePath", "/p/keep.jpg"}}).is_null());
  EXPECT_TRUE(ok("crops_get", {{"filePath", "/p/keep.jpg"}}).is_null());
}

// The statements the writer runs while this lives, as the number of placeholders of each.
class StatementTrace {
 public:
  explicit StatementTrace(db::DbPool& pool) : pool_(pool) {
    // SQLITE_TRACE_STMT calls on_statement as each statement starts, with this object as the
    // context pointer.
    sqlite3_trace_v2(pool_.writer()->getHandle(), SQLITE_TRACE_STMT, &StatementTrace::on_statement,
                     this);
  }
  // A trace mask of 0 removes the callback, so once this object is gone nothing writes to its
  // vector.
  ~StatementTrace() { sqlite3_trace_v2(pool_.writer()->getHandle(), 0, nullptr, nullptr); }
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

  std::vector<int> placeholders;  // one entry per statement run

 private:
  // For SQLITE_TRACE_STMT the last argument is the statement text; counting '?' characters gives
  // its number of placeholders.
  static int on_statement(unsigned, void* self, void*, void* sql) {
    const std::string text = static_cast<const char*>(sql);
    int n = 0;
    for (char ch : text) n += ch == '?';
    static_cast<StatementTrace*>(self)->placeholders.push_back(n);
    return 0;
  }
  db::DbPool& pool_;
};

TEST_F(Crops, ABatchRunsOneStatementPerFiveHundredPathsAndAnswersOnlyPathsWithRows) {
  std::vector<std::string> paths;
  // 1200 entries; after the overwrite below, 1199 of them are distinct.
  for (int i = 0; i < 1200; ++i) paths.push_back("/shoot/img" + std::to_string(i) + ".jpg");
  for (int i : {0, 499, 500, 1199}) set(paths[static_cast<size_t>(i)], crop_of(0.1, 0, 0.5, 1, 0));
  set("/elsewhere.jpg", crop_of(0, 0, 1, 1, 0));
  paths[600] = paths[0];  // listed twice: one member

  std::vector<int> statements;
  ipc::Json got;
  {
    // Tracing is limited to this block, so statements from the earlier set calls are not counted.
    StatementTrace trace(db());
    got = ok("crops_get_batch", {{"filePaths", paths}});
    statements = trace.placeholders;
  }
  // Batches of 500 over all 1200 entries give 500, 500 and 200; if duplicates were dropped first,
  // the last batch would have 199.
  EXPECT_EQ(statements, (std::vector<int>{500, 500, 200}));
  ASSERT_TRUE(got.is_object());
  // The keys are img0, img499, img500 and img1199. Paths 499 and 500 fall on either side of the
  // first batch boundary, and /elsewhere.jpg is not requested.
  EXPECT_EQ(got.size(), 4u);
  for (const char* p :
       {"/shoot/img0.jpg", "/shoot/img499.jpg", "/shoot/img500.jpg", "/shoot/img1199.jpg"}) {
    ASSERT_TRUE(got.contains(p)) << p;
    EXPECT_EQ(got[p]["file_path"], p);
    EXPECT_EQ(got[p]["crop_w"], 0.5);
  }

  {
    StatementTrace trace(db());
    // An empty list answers an empty object without running any statement.
    EXPECT_EQ(ok("crops_get_batch", {{"filePaths", ipc::Json::array()}}), ipc::Json::object());
    EXPECT_TRUE(trace.placeholders.empty());
  }
}

TEST_F(Crops, DeliveriesReadACropAndGoOnUncroppedWithATraceWhenTheReadFails) {
  set("/p/c.jpg", crop_of(0.25, 0.1, 0.5, 0.5, 0));
  const auto crop = jobs::crop_for_path(db(), "/p/c.jpg");
  ASSERT_TRUE(crop.has_value());
  EXPECT_EQ(crop->crop_x, 0.25f);
  EXPECT_EQ(crop->crop_y, 0.1f);
  EXPECT_FALSE(jobs::crop_for_path(db(), "/p/none.jpg").has_value());

  // The capture is set up before the failure so the warning is recorded.
  LogCapture log("tessary_desktop_lib::commands::crops");
  // Renaming the table makes every later read fail with "no such table".
  exec("ALTER TABLE photo_crops RENAME TO photo_crops_gone");
  // crop_for_path turns the failed read into no crop and logs a warning instead of throwing.
  EXPECT_FALSE(jobs::crop_for_path(db(), "/p/c.jpg").has_value());
  EXPECT_TRUE(log.has_line(
      "warning reading the crop of /p/c.jpg failed, delivering it uncropped: no such table: "
      "photo_crops"))
      << log.text();
  // The commands themselves report the database's text.
  EXPECT_EQ(error("crops_get", {{"filePath", "/p/c.jpg"}}), "no such table: photo_crops");
}

}  // namespace
}  // namespace tessary::testing
