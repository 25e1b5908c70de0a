// Set texts that must not read, shared by the reader's own tests and the commands that take
// a set as an argument.
#pragma once

#include <string>
#include <vector>

namespace tessary::testing {

// A set with one field, in the stored form.
inline std::string one_field_set(const std::string& target, const std::string& tmpl,
                                 int version = 1) {
  // Pastes target and tmpl into the text without escaping, so they must hold no quote or
  // backslash. For example, ("Keywords", "{team}") gives {"version":1,"joiner":";
  // ","fields":[{"target":"Keywords","template":"{team}","enabled":true}]}.
  return R"({"version":)" + std::to_string(version) + R"(,"joiner":"; ","fields":[{"target":")" +
         target + R"(","template":")" + tmpl + R"(","enabled":true}]})";
}

// description plus position is the text reader's whole message, and description alone is the
// message for the same value already parsed.
struct BadSet {
  std::string name;
  std::string text;
  std::string description;  // without the position
  // Columns count to where the reader stopped. In "missing top-level key", the 25 characters of
  // {"version":1,"fields":[]} give column 25, just past the closing brace.
  std::string position;     // " at line L column C" in the text
  bool as_argument = true;  // false: a fault of the text itself, not of a JSON value
};

// The table is built once, on first call, and every test receives the same vector by reference.
inline const std::vector<BadSet>& bad_sets() {
  // Each entry leaves as_argument at its default of true, so the commands test sends every one as
  // a payload.
  static const std::vector<BadSet> cases = {
      {"duplicate top-level key", R"({"version":1,"version":2,"joiner":"","fields":[]})",
       "duplicate field `version`", " at line 1 column 22"},
      {"duplicate key inside a field",
       R"({"version":1,"joiner":"","fields":[{"target":"Keywords","target":"Keywords","template":"","enabled":true}]})",
       "duplicate field `target`", " at line 1 column 64"},
      {"missing top-level key", R"({"version":1,"fields":[]})", "missing field `joiner`",
       " at line 1 column 25"},
      {"missing field key",
       R"({"version":1,"joiner":"","fields":[{"template":"","enabled":true}]})",
       "missing field `target`", " at line 1 column 65"},
      {"joiner a number", R"({"version":1,"joiner":5,"fields":[]})",
       "invalid type: integer `5`, expected a string", " at line 1 column 23"},
      {"enabled a string",
       R"({"version":1,"joiner":"","fields":[{"target":"Keywords","template":"","enabled":"yes"}]})",
       R"(invalid type: string "yes", expected a boolean)", " at line 1 column 85"},
      {"fields an object", R"({"version":1,"joiner":"","fields":{}})",
       "invalid type: map, expected a sequence", " at line 1 column 35"},
      {"field not an object", R"({"version":1,"joiner":"","fields":[1]})",
       "invalid type: integer `1`, expected struct FieldTemplate", " at line 1 column 36"},
      {"target a number",
       R"({"version":1,"joiner":"","fields":[{"target":3,"template":"","enabled":true}]})",
       "invalid type: integer `3`, expected enum FieldTarget", " at line 1 column 46"},
      {"set an array", R"([1,"; ",[]])", "invalid type: sequence, expected struct TemplateSet",
       " at line 1 column 1"},
      {"version -1", R"({"version":-1,"joiner":"","fields":[]})",
       "invalid value: integer `-1`, expected u32", " at line 1 column 13"},
      {"version 2^32", R"({"version":4294967296,"joiner":"","fields":[]})",
       "invalid value: integer `4294967296`, expected u32", " at line 1 column 21"},
      {"version 1.5", R"({"version":1.5,"joiner":"","fields":[]})",
       "invalid type: floating point `1.5`, expected u32", " at line 1 column 14"},
      {"version 1.0", R"({"version":1.0,"joiner":"","fields":[]})",
       "invalid type: floating point `1.0`, expected u32", " at line 1 column 14"},
      {"target in lower case",
       R"({"version":1,"joiner":"","fields":[{"target":"keywords","template":"","enabled":true}]})",
       "unknown variant `keywords`, expected one of `UserComment`, `Keywords`, "
       "`Caption-Abstract`, `PersonInImage`",
       " at line 1 column 55"},
      {"target singular",
       R"({"version":1,"joiner":"","fields":[{"target":"Keyword","template":"","enabled":true}]})",
       "unknown variant `Keyword`, expected one of `UserComment`, `Keywords`, "
       "`Caption-Abstract`, `PersonInImage`",
       " at line 1 column 54"},
      {"position on a later line", "{\n  \"version\": 1,\n  \"joiner\": 3\n}",
       "invalid type: integer `3`, expected a string", " at line 3 column 13"},
  };
  return cases;
}

}  // namespace tessary::testing
