// The token catalog, token extraction and the template validator.
#include <gtest/gtest.h>

#include "templates/model.h"
#include "templates/tokens.h"
#include "templates/validator.h"

namespace tessary::testing {
namespace {

using templates::FieldTarget;
using templates::TemplateSet;

// The catalog order is fixed, and index 16 is its last entry, capture_date; its JSON carries name,
// label, category and example in that order.
TEST(TokenCatalog, HoldsTheSeventeenNamesInOrder) {
  std::vector<std::string> names;
  for (const auto& t : templates::token_catalog()) names.emplace_back(t.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "person_id", "person_name", "jersey_number", "category", "grade", "team", "notes",
                "job_id", "job_name", "shoot_date", "shoot_date_iso", "organization", "event_id",
                "secondary_code", "filename", "filename_no_ext", "capture_date"}));
  EXPECT_EQ(
      templates::to_json(templates::token_catalog()[16]).dump(),
      R"({"name":"capture_date","label":"Capture Date","category":"photo","example":"09/14/2026"})");
}

TEST(ExtractTokens, TakesOnlyValidNamesBetweenTheFirstBraces) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // A pair runs from a '{' to the next '}' and counts only if the inside is a valid name:
  // lowercase letters, digits, underscores and colons pass, while capitals, spaces, empty text and
  // é do not. Repeats are kept, an unclosed brace yields nothing, and "{a{team}" fails as a whole
  // because it holds a brace.
  const Case cases[] = {
      {"{person_name}, {team} and {team}", {"person_name", "team", "team"}},
      {"{Team} {person name} {} {é}", {}},
      {"{person_name", {}},
      {"{a{team}} {job_id}", {"job_id"}},  // "{a{team}" is one invalid pair
      {"}{x:1_2}{", {"x:1_2"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(templates::extract_tokens(c.text), c.want) << c.text;
  EXPECT_FALSE(templates::is_token_name(""));
  EXPECT_TRUE(templates::is_token_name("team:x"));
}

TEST(Validator, ReportsEveryFindingOfEnabledFields) {
  struct Case {
    std::string name;
    std::vector<templates::FieldTemplate> fields;
    std::string want;
  };
  // A blank enabled field, including one holding only an ideographic space, gives one issue and is
  // not scanned further. Disabled fields give no issues, even when they hold unknown tokens.
  const Case cases[] = {
      {"blank enabled field, disabled blank field",
       {{FieldTarget::kKeywords, " \t\u3000 ", true}, {FieldTarget::kUserComment, "", false}},
       R"({"ok":false,"issues":[{"field_target":"Keywords","kind":"empty_template_enabled",)"
       R"("detail":"Field is enabled but the template is blank."}]})"},
      {"a blank field is not examined further",
       {{FieldTarget::kUserComment, "", true}, {FieldTarget::kPersonInImage, "{teams}", false}},
       R"({"ok":false,"issues":[{"field_target":"UserComment","kind":"empty_template_enabled",)"
       R"("detail":"Field is enabled but the template is blank."}]})"},
      {"braces that hold no token",
       {{FieldTarget::kCaptionAbstract, "{Team} {person name} {} {person_name", true},
        {FieldTarget::kKeywords, "{a{team}}", true}},
       R"({"ok":true,"issues":[]})"},
      {"every occurrence of an unknown name",
       {{FieldTarget::kKeywords, "{teams}, {team}, {teams}", true},
        {FieldTarget::kKeywords, "{job}", true}},
       R"({"ok":false,"issues":[)"
       R"({"field_target":"Keywords","kind":"unknown_token","detail":"`{teams}` is not a recognized token"},)"
       R"({"field_target":"Keywords","kind":"unknown_token","detail":"`{teams}` is not a recognized token"},)"
       R"({"field_target":"Keywords","kind":"unknown_token","detail":"`{job}` is not a recognized token"}]})"},
      {"custom tokens",
       {{FieldTarget::kPersonInImage, "{person_name:x}{team:x}", true}},
       R"({"ok":false,"issues":[)"
       R"j({"field_target":"PersonInImage","kind":"unknown_token","detail":"`{person_name:x}` (custom tokens land in Phase 2)"},)j"
       R"j({"field_target":"PersonInImage","kind":"unknown_token","detail":"`{team:x}` (custom tokens land in Phase 2)"}]})j"},
      {"no fields", {}, R"({"ok":true,"issues":[]})"},
  };
  for (const auto& c : cases) {
    // The version and joiner given here appear in no expected result; only the fields decide the
    // findings.
    const TemplateSet set{9, "", c.fields};
    EXPECT_EQ(templates::to_json(templates::validate_template_set(set)).dump(), c.want) << c.name;
  }
  // The built-in template set must validate with no issues.
  EXPECT_EQ(templates::to_json(templates::validate_template_set(templates::builtin_template_set()))
                .dump(),
            R"({"ok":true,"issues":[]})");
}

}  // namespace
}  // namespace tessary::testing
