// The token vocabulary of stamp templates: the catalog of the seventeen tokens the
// resolver knows, and the one definition of what a token is.
//
// A token is "{", a name, "}", the closing brace being the first "}" after the opening
// one. A name is one or more of a-z, 0-9, "_" and ":"; anything else between the braces,
// an empty pair "{}" included, leaves the braces and their content plain text. A name with
// ":" is a custom token, which no catalog entry is. The validator and the renderer both
// take tokens from `extract_tokens`/`is_token_name`, so they never disagree.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/payload.h"

namespace tessary::templates {

// "subject", "job", "assignment", "photo".
enum class TokenCategory { kSubject, kJob, kAssignment, kPhoto };

struct TokenInfo {
  std::string_view name;
  std::string_view label;
  std::string_view example;
  TokenCategory category;
};

// The catalog, in the order the template editor lists it.
std::span<const TokenInfo> token_catalog();

// Whether `name` is one of the catalog's names (exact, case-sensitive).
bool is_catalog_token(std::string_view name);

// Whether `name` may stand between braces: not empty, only a-z, 0-9, "_" and ":".
bool is_token_name(std::string_view name);

// The token names of `template_text` in the order they occur, repeats included.
std::vector<std::string> extract_tokens(std::string_view template_text);

// {"name":…,"label":…,"category":…,"example":…}
ipc::Json to_json(const TokenInfo& token);

}  // namespace tessary::templates
