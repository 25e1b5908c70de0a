// Stamp template sets: which text goes into each of four metadata fields of a job photo.
//
// A set is stored as JSON text on a job, on an organization and application-wide (the
// settings row `default_stamp_templates`); a NULL column means the next level applies, and
// the built-in set stands behind all three (templates/effective.h). The text stored is
// always what `template_set_to_json` writes: compact, keys in declaration order, text
// outside ASCII as UTF-8. Reading is templates/set_reader.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/payload.h"

namespace tessary::templates {

using Json = ipc::Json;

// The metadata field a template fills. The order is the declaration order that the
// resolver relies on and that the reader's error message lists.
enum class FieldTarget { kUserComment, kKeywords, kCaptionAbstract, kPersonInImage };

inline constexpr FieldTarget kFieldTargets[] = {FieldTarget::kUserComment, FieldTarget::kKeywords,
                                                FieldTarget::kCaptionAbstract,
                                                FieldTarget::kPersonInImage};

// "UserComment", "Keywords", "Caption-Abstract", "PersonInImage".
std::string_view target_name(FieldTarget target);

// The target named exactly `name` (case-sensitive, no trimming), or none.
std::optional<FieldTarget> target_from_name(std::string_view name);

struct FieldTemplate {
  FieldTarget target = FieldTarget::kUserComment;
  std::string template_text;  // literal text with {token} placeholders; may be empty
  bool enabled = false;       // a disabled field is neither validated nor written

  bool operator==(const FieldTemplate&) const = default;
};

struct TemplateSet {
  std::uint32_t version = 1;          // carried through unchanged, never tested
  std::string joiner;                 // between the values of several subjects
  std::vector<FieldTemplate> fields;  // any number, repeats allowed, order kept

  bool operator==(const TemplateSet&) const = default;
};

enum class TemplateSource { kJob, kOrganization, kAppDefault };

// "job", "organization", "app_default".
std::string_view source_name(TemplateSource source);

struct EffectiveTemplates {
  TemplateSource source = TemplateSource::kAppDefault;
  TemplateSet set;
};

// Version 1, joiner "; ", and UserComment, Keywords, Caption-Abstract (disabled),
// PersonInImage.
TemplateSet builtin_template_set();

// {"version":…,"joiner":…,"fields":[{"target":…,"template":…,"enabled":…},…]}
Json to_json(const TemplateSet& set);
// {"source":…,"set":{…}}
Json to_json(const EffectiveTemplates& effective);

// The compact text of `to_json(set)` with text outside ASCII written as UTF-8; invalid
// UTF-8 in a set built in code becomes U+FFFD rather than failing. This exact text is what
// the set commands store.
std::string template_set_to_json(const TemplateSet& set);

}  // namespace tessary::templates
