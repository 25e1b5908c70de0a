/*
 * Collects advisory issues for a template set in one pass over its fields, in order. A blank
 * enabled template yields a single issue and stops there. Otherwise each token from
 * `extract_tokens` is checked: names containing ":" first, then catalog membership. `to_json`
 * writes `ok` and the issues in the order they were found.
 */
#include "templates/validator.h"

#include <fmt/format.h>

#include "core/utf8.h"
#include "templates/tokens.h"

namespace tessary::templates {

ValidationResult validate_template_set(const TemplateSet& set) {
  ValidationResult result;
  for (const auto& field : set.fields) {
    if (!field.enabled) continue;
    const std::string target(target_name(field.target));
    if (utf8::trim(field.template_text).empty()) {
      result.issues.push_back(
          {target, "empty_template_enabled", "Field is enabled but the template is blank."});
      continue;
    }
    for (const auto& name : extract_tokens(field.template_text)) {
      // Checked first, so a custom name gets its own message even though it would also fail
      // `is_catalog_token`.
      if (name.find(':') != std::string::npos) {
        result.issues.push_back({target, "unknown_token",
                                 fmt::format("`{{{}}}` (custom tokens land in Phase 2)", name)});
      } else if (!is_catalog_token(name)) {
        result.issues.push_back(
            {target, "unknown_token", fmt::format("`{{{}}}` is not a recognized token", name)});
      }
    }
  }
  result.ok = result.issues.empty();
  return result;
}

ipc::Json to_json(const ValidationResult& result) {
  ipc::Json issues = ipc::Json::array();
  for (const auto& i : result.issues) {
    issues.push_back(
        ipc::Json{{"field_target", i.field_target}, {"kind", i.kind}, {"detail", i.detail}});
  }
  return ipc::Json{{"ok", result.ok}, {"issues", std::move(issues)}};
}

}  // namespace tessary::templates
