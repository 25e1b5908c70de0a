// Checks the enabled fields of a stamp template set for blank templates and for tokens
// outside the catalog. It reports every finding as an issue and never fails or refuses:
// the set commands store sets whatever it would say.
#pragma once

#include <string>
#include <vector>

#include "ipc/payload.h"
#include "templates/model.h"

namespace tessary::templates {

struct ValidationIssue {
  std::string field_target;  // the target's JSON name, e.g. "Keywords"
  std::string kind;          // "unknown_token" or "empty_template_enabled"
  std::string detail;
};

struct ValidationResult {
  bool ok = true;                       // exactly when there is no issue
  std::vector<ValidationIssue> issues;  // in the order found
};

// Disabled fields are never examined. An enabled blank template (empty or only Unicode
// White_Space) gives one "empty_template_enabled" issue and nothing else for that field;
// otherwise every occurrence of a custom token or a name outside the catalog gives one
// "unknown_token" issue. Version, joiner, the number of fields and repeated or absent
// targets are not examined.
ValidationResult validate_template_set(const TemplateSet& set);

// {"ok":…,"issues":[{"field_target":…,"kind":…,"detail":…},…]}
ipc::Json to_json(const ValidationResult& result);

}  // namespace tessary::templates
