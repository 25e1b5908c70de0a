// Organizations and subjects through the dispatcher, on the real migrated database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "people/people_fixture.h"

namespace tessary::testing {
namespace {

using Strings = std::vector<std::string>;

class OrganizationsSubjects : public PeopleTest {};

// Organizations are created in the order beta, Alpha, alpha2, so getting back Alpha, alpha2, beta
// shows the list is sorted rather than returned in insertion order; the empty array before any
// create shows each test starts with no organizations.
TEST_F(OrganizationsSubjects, ListsSortByNameIgnoringAsciiCase) {
  EXPECT_EQ(ok("organizations_list"), ipc::Json::array());
  const auto o = org("beta");
  org("Alpha");
  org("alpha2");
  EXPECT_EQ(field_of(ok("organizations_list"), "name"), (Strings{"Alpha", "alpha2", "beta"}));

  subject(o, "1", "beta");
  subject(o, "2", "Alpha");
  subject(o, "3", "alpha2");
  EXPECT_EQ(field_of(ok("subjects_list_by_org", {{"organizationId", o}}), "display_name"),
            (Strings{"Alpha", "alpha2", "beta"}));
  // An id no organization has gives an empty array, not null and not an error.
  EXPECT_EQ(ok("subjects_list_by_org", {{"organizationId", o + 100}}), ipc::Json::array());
}

// Create with only the required fields: every field present, in order, absent ones null.
TEST_F(OrganizationsSubjects, RecordsCarryEveryFieldInOrderWithNulls) {
  // Both keys and nulls are compared as whole vectors, so the order of the record's fields
  // matters, not just which fields are present.
  struct Case {
    const char* command;
    ipc::Json payload;
    Strings keys;
    Strings nulls;
  };
  // A stamp_templates field in a create payload is ignored.
  const auto created =
      ok("organizations_create", {{"payload", {{"name", "North"}, {"stamp_templates", "{}"}}}});
  // The stamp_templates sent with this create must not be stored; the count of NULL
  // stamp_templates further down checks this against the table itself.
  const auto o = created["id"].get<std::int64_t>();
  const std::vector<Case> cases = {
      {"organizations_get",
       {{"id", o}},
       {"id", "name", "org_type", "notes", "stamp_templates", "created_at", "updated_at"},
       {"org_type", "notes", "stamp_templates"}},
      {"subjects_create",
       {{"payload",
         {{"external_id", "P1"},
          {"display_name", "Ann"},
          {"organization_id", o},
          {"is_staff", false}}}},
       {"id", "external_id", "display_name", "organization_id", "grade_or_year", "team_or_group",
        "is_staff", "notes", "category_id", "subcategory_id", "thumbnail_path", "jersey_number",
        "created_at", "updated_at"},
       {"grade_or_year", "team_or_group", "notes", "category_id", "subcategory_id",
        "thumbnail_path", "jersey_number"}},
  };
  // What create printed and what a later get returns must be the same record, field for field.
  EXPECT_EQ(created, ok("organizations_get", {{"id", o}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The subjects_create case really creates a subject. It is the first subject in this database,
    // so it gets id 1, which the subjects_get further down relies on.
    const auto r = ok(c.command, c.payload);
    ASSERT_TRUE(r.is_object()) << r;
    EXPECT_EQ(keys_of(r), c.keys);
    Strings nulls;
    // Keys whose value is null are gathered in iteration order, so this list must match c.nulls in
    // order as well as in content.
    for (auto it = r.begin(); it != r.end(); ++it) {
      if (it->is_null()) nulls.push_back(it.key());
    }
    EXPECT_EQ(nulls, c.nulls);
    // On a freshly created row both timestamps are equal.
    EXPECT_EQ(r["created_at"], r["updated_at"]);
  }
  // Id 1 is the subject made by the subjects_create case above.
  const auto s = ok("subjects_get", {{"id", 1}});
  EXPECT_EQ(s["is_staff"], false);
  EXPECT_EQ(s["organization_id"], o);
  EXPECT_EQ(count("SELECT COUNT(*) FROM organizations WHERE stamp_templates IS NULL"), 1);
  // A missing id is answered with null, not with an error.
  EXPECT_EQ(ok("organizations_get", {{"id", 999}}), nullptr);
  EXPECT_EQ(ok("subjects_get", {{"id", 999}}), nullptr);
}

TEST_F(OrganizationsSubjects, UpdateOfAMissingRowFailsAndChangesNothing) {
  const auto o = org("North");
  subject(o, "P1", "Ann");
  // The UNION ALL gives one row per table, each joining names and updated_at, so any write to
  // either table would change this snapshot.
  const auto before = texts(
      "SELECT group_concat(name || updated_at) FROM organizations UNION ALL "
      "SELECT group_concat(external_id || display_name || updated_at) FROM subjects");
  struct Case {
    const char* command;
    ipc::Json payload;
    const char* error;
  };
  // Ids 42 and 7 exist nowhere, so each update must fail with an error that names the missing id.
  const std::vector<Case> cases = {
      {"organizations_update",
       {{"id", 42}, {"name", "Other"}},
       "Organization 42 not found after update"},
      {"subjects_update",
       {{"id", 7}, {"external_id", "X"}, {"display_name", "Other"}, {"is_staff", true}},
       "Subject 7 not found after update"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(error(c.command, {{"payload", c.payload}}), c.error);
  }
  EXPECT_EQ(texts("SELECT group_concat(name || updated_at) FROM organizations UNION ALL "
                  "SELECT group_concat(external_id || display_name || updated_at) FROM subjects"),
            before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM organizations"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM subjects"), 1);
}

// Updates replace every value column: an absent optional field clears what was stored,
// including the stamp-template override another subsystem wrote.
TEST_F(OrganizationsSubjects, UpdatesClearOptionalFieldsTheyDoNotCarry) {
  const auto o = org("North");
  exec("UPDATE organizations SET org_type = 'school', stamp_templates = '{\"version\":1}'");
  // The payload carries only id and name, so org_type and stamp_templates, which were written
  // directly beforehand, are expected to come back null.
  auto r = ok("organizations_update", {{"payload", {{"id", o}, {"name", "North High"}}}});
  EXPECT_EQ(r["name"], "North High");
  EXPECT_EQ(r["org_type"], nullptr);
  EXPECT_EQ(r["stamp_templates"], nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM organizations WHERE stamp_templates IS NULL"), 1);

  const auto s = subject(o, "P1", "Ann");
  exec("UPDATE subjects SET jersey_number = '12', notes = 'n'");
  // These are the update's required fields; organization_id is not among them, and the update
  // still keeps the subject's organization.
  const ipc::Json base{
      {"id", s}, {"external_id", "P1"}, {"display_name", "Ann"}, {"is_staff", true}};
  r = ok("subjects_update", {{"payload", base}});
  EXPECT_EQ(r["jersey_number"], nullptr);
  EXPECT_EQ(r["notes"], nullptr);
  EXPECT_EQ(r["is_staff"], true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM subjects WHERE jersey_number IS NULL AND is_staff = 1"), 1);

  // Empty jersey number stored as NULL; a blank and empty texts are stored as they are.
  struct Case {
    const char* jersey;
    ipc::Json stored;
  };
  // An empty jersey becomes NULL; a single space is kept untrimmed; "07" keeps its leading zero,
  // so the value is stored as text.
  for (const auto& c : std::vector<Case>{{"", nullptr}, {" ", " "}, {"07", "07"}}) {
    SCOPED_TRACE(c.jersey);
    auto p = base;
    p["jersey_number"] = c.jersey;
    // An empty notes value is kept as "" and not turned into NULL, so the empty-to-NULL rule
    // applies to jersey_number alone.
    p["notes"] = "";
    EXPECT_EQ(ok("subjects_update", {{"payload", p}})["jersey_number"], c.stored);
    EXPECT_EQ(ok("subjects_get", {{"id", s}})["notes"], "");
    // Prefixing "J" gives each case its own external id ("J", "J ", "J07"), so the creates in the
    // loop never collide on the per-organization unique index.
    ipc::Json np{{"external_id", std::string("J") + c.jersey},
                 {"display_name", "New"},
                 {"organization_id", o},
                 {"is_staff", false},
                 {"jersey_number", c.jersey}};
    EXPECT_EQ(ok("subjects_create", {{"payload", np}})["jersey_number"], c.stored);
  }
}

TEST_F(OrganizationsSubjects, SubjectUpdateKeepsThumbnailOrganizationAndCreationTime) {
  const auto o = org("North");
  const auto s = subject(o, "P1", "Ann");
  // Timestamps have one-second resolution: set them back so a moved updated_at shows.
  exec(
      "UPDATE subjects SET created_at = '2020-01-02 03:04:05', updated_at = '2020-01-02 "
      "03:04:05', thumbnail_path = '/data/thumbnails/1.jpg'");
  exec(
      "UPDATE organizations SET created_at = '2020-01-02 03:04:05', updated_at = '2020-01-02 "
      "03:04:05'");
  const auto r =
      ok("subjects_update",
         {{"payload",
           {{"id", s}, {"external_id", "P2"}, {"display_name", "Anna"}, {"is_staff", false}}}});
  // The thumbnail path is not in the update payload, yet it survives, unlike the optional fields
  // that the previous test showed being cleared.
  EXPECT_EQ(r["thumbnail_path"], "/data/thumbnails/1.jpg");
  EXPECT_EQ(r["organization_id"], o);
  EXPECT_EQ(r["created_at"], "2020-01-02 03:04:05");
  // The timestamps were set back to a past second, so a refreshed updated_at must differ from it
  // even though the clock has one-second resolution.
  EXPECT_NE(r["updated_at"], "2020-01-02 03:04:05");
  EXPECT_EQ(r["external_id"], "P2");

  const auto u = ok("organizations_update", {{"payload", {{"id", o}, {"name", "South"}}}});
  EXPECT_EQ(u["created_at"], "2020-01-02 03:04:05");
  EXPECT_NE(u["updated_at"], "2020-01-02 03:04:05");
}

TEST_F(OrganizationsSubjects, ArgumentErrorsNameTheFieldAndWriteNothing) {
  const auto o = org("North");
  struct Case {
    const char* command;
    std::string args;  // parsed as text, so repeated fields stay visible
    std::string error;
  };
  const std::string org_id = std::to_string(o);
  // Each error has the form "invalid args `<key>` for command `<command>`: <reason>". For payload
  // errors the reason names the field or the wrong JSON type.
  const std::vector<Case> cases = {
      {"subjects_create",
       R"({"payload":{"external_id":"P1","display_name":"Ann","organization_id":)" + org_id + "}}",
       "invalid args `payload` for command `subjects_create`: missing field `is_staff`"},
      {"subjects_create",
       R"({"payload":{"external_id":"P1","display_name":"Ann","organization_id":)" + org_id +
           R"(,"is_staff":1}})",
       "invalid args `payload` for command `subjects_create`: invalid type: integer `1`, "
       "expected a boolean"},
      {"subjects_update",
       R"({"payload":{"id":1,"external_id":"P1","display_name":"Ann","is_staff":"false"}})",
       "invalid args `payload` for command `subjects_update`: invalid type: string \"false\", "
       "expected a boolean"},
      {"organizations_create", R"({"payload":{"name":"A","name":"B"}})",
       "invalid args `payload` for command `organizations_create`: duplicate field `name`"},
      {"organizations_create", R"({"payload":"North"})",
       "invalid args `payload` for command `organizations_create`: invalid type: string "
       "\"North\", expected struct NewOrganization"},
      {"organizations_update", R"({"payload":{"name":"A"}})",
       "invalid args `payload` for command `organizations_update`: missing field `id`"},
      {"organizations_delete", "{}",
       "invalid args `id` for command `organizations_delete`: command organizations_delete "
       "missing required key id"},
      {"subjects_delete_bulk", R"({"ids":[1,"2"]})",
       "invalid args `ids` for command `subjects_delete_bulk`: invalid type: string \"2\", "
       "expected i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The arguments go through parsed(), so a duplicate "name" reaches the reader as two keys
    // instead of being merged by a JSON literal.
    EXPECT_EQ(error(c.command, parsed(c.args)), c.error);
  }
  // Only the fixture's organization exists, and no case wrote a subject.
  EXPECT_EQ(count("SELECT COUNT(*) FROM organizations"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM subjects"), 0);
}

// A Person ID is unique per organization, category and subcategory, not per organization.
TEST_F(OrganizationsSubjects, PersonIdIsUniquePerCategoryAndSubcategory) {
  const auto o = org("North");
  const auto other = org("South");
  const auto boys = category(o, "Boys");
  const auto girls = category(o, "Girls");
  const auto varsity = subcategory(boys, "Varsity");
  const auto jv = subcategory(boys, "JV");
  // The category need not belong to the subject's organization.
  const auto foreign = category(other, "Guests");

  // subject() returns -1 when the create does not yield an object, so a value above 0 means the
  // row was created.
  EXPECT_GT(subject(o, "P1", "Ann", boys), 0);
  EXPECT_GT(subject(o, "P1", "Ann", girls), 0);
  EXPECT_GT(subject(o, "P1", "Ann", boys, varsity), 0);
  EXPECT_GT(subject(o, "P1", "Ann", boys, jv), 0);
  EXPECT_GT(subject(o, "P1", "Ann", foreign), 0);
  EXPECT_GT(subject(o, "P1", "Ann"), 0);
  // The same Person ID in another organization is a separate key.
  EXPECT_GT(subject(other, "P1", "Ann"), 0);

  const ipc::Json again{
      {"external_id", "P1"}, {"display_name", "Ann"}, {"organization_id", o}, {"is_staff", false}};
  // This duplicates the uncategorized P1 already made in North, so the unique index counts missing
  // category and subcategory as equal values.
  EXPECT_EQ(error("subjects_create", {{"payload", again}}),
            "UNIQUE constraint failed: index 'idx_subjects_unique_ext_id'");
  auto in_jv = again;
  in_jv["category_id"] = boys;
  in_jv["subcategory_id"] = jv;
  // This matches the Boys/JV subject and is refused.
  EXPECT_EQ(error("subjects_create", {{"payload", in_jv}}),
            "UNIQUE constraint failed: index 'idx_subjects_unique_ext_id'");
  // Seven creates succeeded and the two duplicates added nothing; subjects_count agrees with the
  // table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM subjects"), 7);
  EXPECT_EQ(ok("subjects_count"), 7);

  // A missing organization or category is the foreign key's refusal.
  auto lost = again;
  lost["external_id"] = "P9";
  // Category 999 does not exist, so the foreign key refuses the row before any uniqueness check
  // can matter.
  lost["category_id"] = 999;
  EXPECT_EQ(error("subjects_create", {{"payload", lost}}), "FOREIGN KEY constraint failed");
}

// Sets up North with Ann and Bob, South with no subjects, and one job in each organization; Ann is
// assigned in both jobs and Bob only in North's. One North photo is linked to both subjects
// through every dependant table.
class SubjectDeletes : public PeopleTest {
 protected:
  void SetUp() override {
    north = org("North");
    south = org("South");
    ann = subject(north, "P1", "Ann");
    bob = subject(north, "P2", "Bob");
    north_job = job(north, "J1");
    south_job = job(south, "J2");
    assign(north_job, ann, "E1");
    assign(south_job, ann, "E2");
    assign(north_job, bob, "E3");
    photo = add_photo(north_job);
    for (auto s : {ann, bob}) {
      const auto id = std::to_string(s);
      // The one-byte blob only needs to fill the embedding column.
      exec("INSERT INTO face_embeddings (subject_id, embedding) VALUES (" + id + ", x'00')");
      exec("INSERT INTO photo_subjects (photo_id, subject_id) VALUES (" + std::to_string(photo) +
           ", " + id + ")");
      exec(
          "INSERT INTO face_detections (photo_id, bbox_x, bbox_y, bbox_w, bbox_h, embedding, "
          "matched_subject_id, aws_person_subject_id) VALUES (" +
          std::to_string(photo) + ", 0, 0, 1, 1, x'00', " + id + ", " + id + ")");
      exec("INSERT INTO photo_iptc_persons (photo_id, iptc_name, resolved_subject_id) VALUES (" +
           std::to_string(photo) + ", 'name " + id + "', " + id + ")");
    }
    // Only one job_photos row exists, so only Ann is the detected subject; Bob's count in that
    // table stays 0.
    exec("UPDATE job_photos SET detected_subject_id = " + std::to_string(ann));
  }

  // The row just inserted has the largest id, so MAX(id) read through count() is its id.
  std::int64_t add_photo(std::int64_t job_id) {
    exec("INSERT INTO job_photos (job_id, file_path) VALUES (" + std::to_string(job_id) +
         ", '/photos/a.jpg')");
    return count("SELECT MAX(id) FROM job_photos");
  }

  // How many rows of each dependant table still name `subject`.
  Strings references_to(std::int64_t subject) {
    const auto id = std::to_string(subject);
    // The order is assignments, embeddings, photo_subjects, detections (matched or person column),
    // job_photos, IPTC persons; the tests compare against this order.
    return {
        std::to_string(count("SELECT COUNT(*) FROM job_assignments WHERE subject_id = " + id)),
        std::to_string(count("SELECT COUNT(*) FROM face_embeddings WHERE subject_id = " + id)),
        std::to_string(count("SELECT COUNT(*) FROM photo_subjects WHERE subject_id = " + id)),
        std::to_string(count("SELECT COUNT(*) FROM face_detections WHERE matched_subject_id = " +
                             id + " OR aws_person_subject_id = " + id)),
        std::to_string(count("SELECT COUNT(*) FROM job_photos WHERE detected_subject_id = " + id)),
        std::to_string(
            count("SELECT COUNT(*) FROM photo_iptc_persons WHERE resolved_subject_id = " + id)),
    };
  }

  // These are zero until SetUp fills them for each test.
  std::int64_t north = 0, south = 0, ann = 0, bob = 0, north_job = 0, south_job = 0, photo = 0;
};

TEST_F(SubjectDeletes, DeletingASubjectClearsEveryReferenceToIt) {
  // Ann has two assignments, one in each organization's job, and one reference in each other
  // table.
  EXPECT_EQ(references_to(ann), (Strings{"2", "1", "1", "1", "1", "1"}));
  EXPECT_EQ(ok("subjects_delete", {{"id", ann}}), nullptr);
  EXPECT_EQ(ok("subjects_get", {{"id", ann}}), nullptr);
  EXPECT_EQ(references_to(ann), (Strings{"0", "0", "0", "0", "0", "0"}));
  // The rows that only pointed at it stay, detached.
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_detections"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_photos"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM photo_iptc_persons"), 2);
  // Bob's references are untouched; his job_photos count was already 0.
  EXPECT_EQ(references_to(bob), (Strings{"1", "1", "1", "1", "0", "1"}));
  // Unknown id: nothing deleted, null answered.
  EXPECT_EQ(ok("subjects_delete", {{"id", 999}}), nullptr);
  // Two subjects existed after SetUp, and only Ann was removed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM subjects"), 2 - 1);
}

TEST_F(SubjectDeletes, DeletingAnOrganizationTakesItsSubjectsAssignmentsElsewhere) {
  // Sue belongs to South, so deleting North must leave her and her assignment in place.
  const auto keeper = subject(south, "S1", "Sue");
  assign(south_job, keeper, "E9");
  // Deleting North removes Ann, Bob and North's job, which also takes that job's photo and E1 and
  // E3.
  EXPECT_EQ(ok("organizations_delete", {{"id", north}}), nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM organizations"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM subjects"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 1);
  // count() returns the first column of the first row, so it reads the remaining job's id here.
  EXPECT_EQ(count("SELECT id FROM jobs"), south_job);
  // Ann's assignment in the other organization's job went with her; Sue's stayed.
  EXPECT_EQ(texts("SELECT stamp_value FROM job_assignments"), Strings{"E9"});
  // Every embedding belonged to Ann or Bob.
  EXPECT_EQ(count("SELECT COUNT(*) FROM face_embeddings"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_photos"), 0);
  // An unknown organization id is answered with null, as for subjects.
  EXPECT_EQ(ok("organizations_delete", {{"id", 999}}), nullptr);
}

TEST_F(SubjectDeletes, BulkDeleteCountsRowsAndIsAllOrNothing) {
  // An empty id list deletes nothing and answers 0.
  EXPECT_EQ(ok("subjects_delete_bulk", {{"ids", ipc::Json::array()}}), 0);
  // The answer is rows actually deleted: Ann once despite being listed twice, and nothing for 999.
  EXPECT_EQ(ok("subjects_delete_bulk", {{"ids", {ann, ann, 999}}}), 1);
  EXPECT_EQ(references_to(ann), (Strings{"0", "0", "0", "0", "0", "0"}));

  const auto cid = subject(north, "P3", "Cid");
  const auto dee = subject(north, "P4", "Dee");
  assign(north_job, cid, "E4");
  // The TEMP trigger lives on the test's writer connection and aborts any delete of Cid with its
  // own message.
  exec("CREATE TEMP TRIGGER refuse_cid BEFORE DELETE ON subjects WHEN old.id = " +
       std::to_string(cid) + " BEGIN SELECT RAISE(ABORT, 'cid is kept'); END");
  // Bob comes before Cid in the list, so the counts that follow show Bob's delete was rolled back
  // too.
  EXPECT_EQ(error("subjects_delete_bulk", {{"ids", {bob, cid, dee}}}), "cid is kept");
  EXPECT_EQ(count("SELECT COUNT(*) FROM subjects"), 3);
  // The two assignments left are Bob's E3 and Cid's E4, since Ann's went earlier.
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_assignments"), 2);
  EXPECT_EQ(references_to(bob), (Strings{"1", "1", "1", "1", "0", "1"}));
  // The writer is free and outside any transaction afterwards.
  EXPECT_EQ(ok("subjects_delete_bulk", {{"ids", {bob, dee}}}), 2);
}

}  // namespace
}  // namespace tessary::testing
