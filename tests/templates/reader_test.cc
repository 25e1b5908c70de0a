// Reading and writing stamp template sets: the text reader, the reader of parsed
// arguments, and the stored form.
#include <gtest/gtest.h>

#include "db/pool.h"
#include "ipc/payload.h"
#include "support/temp_dir.h"
#include "templates/model.h"
#include "templates/reader_cases.h"
#include "templates/set_reader.h"

namespace tessary::testing {
namespace {

using templates::FieldTarget;
using templates::TemplateSet;

// Returns the text reader's TemplateReadError message, or "<read>" when the text reads. Exceptions
// of other types escape and fail the test.
std::string read_error(const std::string& text) {
  try {
    templates::parse_template_set(text);
  } catch (const templates::TemplateReadError& e) {
    return e.message();
  }
  return "<read>";
}

// Returns the message when the already-parsed value fails to read as a set, or "<read>" when it
// reads.
std::string value_error(const ipc::Json& value) {
  try {
    templates::read_template_set(value);
  } catch (const templates::TemplateReadError& e) {
    return e.message();
  }
  return "<read>";
}

// Each bad set fails the text reader with its position, and fails the parsed-value reader with the
// same description but no position.
TEST(TemplateSetReader, RefusesWhatIsNoSetAndSaysWhere) {
  for (const auto& c : bad_sets()) {
    EXPECT_EQ(read_error(c.text), c.description + c.position) << c.name;
    // The same value parsed as an argument fails alike, without a position.
    EXPECT_EQ(value_error(ipc::parse_payload(c.text)), c.description) << c.name;
  }
}

// These faults belong to the text itself (empty input, something after the set, an unclosed
// string), so only the text reader is checked.
TEST(TemplateSetReader, RefusesBrokenAndTrailingText) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 0"},
      {R"({"version":1,"joiner":"","fields":[]} x)",
       "syntax error while parsing value - invalid literal; last read: '\"fields\":[]} x'; "
       "expected "
       "end of input at line 1 column 39"},
      {R"({"version":1,"joiner":"","fields":[]}{})",
       "syntax error while parsing value - unexpected '{'; expected end of input at line 1 "
       "column 38"},
      {"{\"version\":1,\n\"joiner\":\"",
       "syntax error while parsing value - invalid string: "
       "missing closing quote; last read: '\"' at line 2 "
       "column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

// Each accepted text must give the same TemplateSet from both the text reader and the parsed-value
// reader.
TEST(TemplateSetReader, ReadsWhatTheRulesLeaveOpen) {
  struct Case {
    std::string name;
    std::string text;
    TemplateSet want;
  };
  const Case cases[] = {
      {"keys in any order, white space around",
       " \n{\"fields\":[],\"joiner\":\"\",\"version\":1}\n\t ",
       {1, "", {}}},
      {"unknown keys skipped at both levels, whatever they hold",
       R"({"version":1,"note":{"a":[1,{"b":[]}],"version":"x"},"joiner":"-","fields":[)"
       R"({"target":"Keywords","x":null,"x":2,"template":"{team}","enabled":false}]})",
       {1, "-", {{FieldTarget::kKeywords, "{team}", false}}}},
      {"a key that reads like a duplicate mark is just unknown",
       R"({"\u0000dup:joiner":"x","version":1,"joiner":"","fields":[]})",
       {1, "", {}}},
      {"version 7 kept",
       one_field_set("UserComment", "a", 7),
       {7, "; ", {{FieldTarget::kUserComment, "a", true}}}},
      {"version limits",
       R"({"version":4294967295,"joiner":"","fields":[]})",
       {4294967295u, "", {}}},
      {"version 0", R"({"version":0,"joiner":"","fields":[]})", {0, "", {}}},
      {"two Keywords fields, in order",
       R"({"version":1,"joiner":"","fields":[)"
       R"({"target":"Keywords","template":"a","enabled":true},)"
       R"({"target":"PersonInImage","template":"","enabled":true},)"
       R"({"target":"Keywords","template":"b","enabled":false}]})",
       {1,
        "",
        {{FieldTarget::kKeywords, "a", true},
         {FieldTarget::kPersonInImage, "", true},
         {FieldTarget::kKeywords, "b", false}}}},
      {"escapes and text outside ASCII",
       R"({"version":1,"joiner":"\u00e9\n","fields":[{"target":"Caption-Abstract","template":"Zoë \"{team}\"","enabled":true}]})",
       {1, "é\n", {{FieldTarget::kCaptionAbstract, "Zoë \"{team}\"", true}}}},
  };
  // Reading the text directly and reading it after it has been parsed as a payload must agree.
  for (const auto& c : cases) {
    EXPECT_EQ(templates::parse_template_set(c.text), c.want) << c.name;
    EXPECT_EQ(templates::read_template_set(ipc::parse_payload(c.text)), c.want) << c.name;
  }
}

TEST(TemplateSetWriter, WritesTheCompactFormInKeyOrder) {
  const TemplateSet set{7,
                        "é; \"\\\n\x01",
                        {{FieldTarget::kPersonInImage, "Zoë {person_name}", false},
                         {FieldTarget::kUserComment, "", true}}};
  const std::string text = templates::template_set_to_json(set);
  EXPECT_EQ(text,
            "{\"version\":7,\"joiner\":\"é; \\\"\\\\\\n\\u0001\",\"fields\":["
            "{\"target\":\"PersonInImage\",\"template\":\"Zoë {person_name}\",\"enabled\":false},"
            "{\"target\":\"UserComment\",\"template\":\"\",\"enabled\":true}]}");
  EXPECT_EQ(templates::parse_template_set(text), set);
  // Invalid UTF-8 in a set built in code is replaced rather than failing the write.
  const TemplateSet broken{1, "\xff", {}};
  // The lone 0xFF byte comes out as the UTF-8 encoding of U+FFFD, the replacement character.
  EXPECT_EQ(templates::template_set_to_json(broken),
            "{\"version\":1,\"joiner\":\"\xEF\xBF\xBD\",\"fields\":[]}");
}

// The migration's seeded settings value must equal the writer's output for the built-in set. A
// change to either one has to be matched in the other.
TEST(TemplateSetWriter, MigrationSeedsTheBuiltInSetByteForByte) {
  TempDir dir;
  // A fresh file, so the settings row comes only from what opening the pool runs.
  auto pool = db::DbPool::open(dir / "seeded.db");
  auto w = pool->writer();
  const std::string seeded =
      w->execAndGet("SELECT value FROM settings WHERE key = 'default_stamp_templates'").getString();
  EXPECT_EQ(seeded, templates::template_set_to_json(templates::builtin_template_set()));
}

}  // namespace
}  // namespace tessary::testing
