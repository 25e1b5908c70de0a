/*
 * Holds the fixed token catalog and the brace scanner that both validation and rendering use to
 * find token names. `extract_tokens` walks the text left to right. It pairs each "{" with the
 * first "}" after it and keeps the enclosed text only when `is_token_name` accepts it. The catalog
 * is a static array handed out as a span and searched linearly by `is_catalog_token`. `to_json`
 * turns one entry into the editor's object, spelling its category through `category_name`.
 */
#include "templates/tokens.h"

#include <algorithm>

namespace tessary::templates {
namespace {

// Static storage, so the span from `token_catalog` and every string_view inside the entries stay
// valid for the whole program run.
constexpr TokenInfo kCatalog[] = {
    {"person_id", "Person ID", "RU-12345", TokenCategory::kSubject},
    {"person_name", "Person Name", "Jordan Smith", TokenCategory::kSubject},
    {"jersey_number", "Jersey Number", "9", TokenCategory::kSubject},
    {"category", "Category", "Beach Volleyball", TokenCategory::kSubject},
    {"grade", "Class", "Senior", TokenCategory::kSubject},
    {"team", "Team", "Riverdale Wolves", TokenCategory::kSubject},
    {"notes", "Subject Notes", "(free text)", TokenCategory::kSubject},
    {"job_id", "Job ID", "RU-FALL26", TokenCategory::kJob},
    {"job_name", "Job Name", "Riverdale Fall Soccer 2026", TokenCategory::kJob},
    {"shoot_date", "Shoot Date", "09/14/2026", TokenCategory::kJob},
    {"shoot_date_iso", "Shoot Date (ISO)", "2026-09-14", TokenCategory::kJob},
    {"organization", "Organization", "Riverdale University", TokenCategory::kJob},
    {"event_id", "Person-Event ID", "RU-26-12345", TokenCategory::kAssignment},
    {"secondary_code", "Secondary Code", "ABCD1234", TokenCategory::kAssignment},
    {"filename", "Filename", "IMG_4823.JPG", TokenCategory::kPhoto},
    {"filename_no_ext", "Filename (no ext)", "IMG_4823", TokenCategory::kPhoto},
    {"capture_date", "Capture Date", "09/14/2026", TokenCategory::kPhoto},
};

std::string_view category_name(TokenCategory c) {
  switch (c) {
    case TokenCategory::kSubject:
      return "subject";
    case TokenCategory::kJob:
      return "job";
    case TokenCategory::kAssignment:
      return "assignment";
    case TokenCategory::kPhoto:
      return "photo";
  }
  // Reached only for a value outside the four enumerators; such a value is reported as "subject".
  return "subject";
}

// Uppercase letters, spaces and punctuation other than "_" and ":" are rejected, so
// "{Person_Name}" or "{ x }" remain literal text.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

}  // namespace

std::span<const TokenInfo> token_catalog() {
  return kCatalog;
}

bool is_catalog_token(std::string_view name) {
  return std::any_of(std::begin(kCatalog), std::end(kCatalog),
                     [&](const TokenInfo& t) { return t.name == name; });
}

bool is_token_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_name_char);
}

std::vector<std::string> extract_tokens(std::string_view text) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (true) {
    const auto open = text.find('{', at);
    if (open == std::string_view::npos) break;
    // The closing brace is searched from just after the opening one, and a nested "{" is not
    // checked for. In "{a{b}" the candidate is "a{b", which fails the name test; scanning then
    // resumes after that "}", so "b" is not found either.
    const auto close = text.find('}', open + 1);
    // An unmatched "{" ends the scan, since no later pair can close without a "}".
    if (close == std::string_view::npos) break;
    const auto name = text.substr(open + 1, close - open - 1);
    if (is_token_name(name)) names.emplace_back(name);
    // A rejected pair still consumes its text. For "{} {x}" the empty name fails, the scan resumes
    // at index 2, and the result is ["x"].
    at = close + 1;
  }
  return names;
}

ipc::Json to_json(const TokenInfo& token) {
  return ipc::Json{{"name", token.name},
                   {"label", token.label},
                   {"category", category_name(token.category)},
                   {"example", token.example}};
}

}  // namespace tessary::templates
