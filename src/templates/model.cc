/*
 * Maps the field-target and source enums to and from their fixed names, supplies the built-in
 * template set, and turns sets into JSON. Names are produced only by target_name and source_name.
 * Lookup goes back through target_name, so a name and its lookup cannot drift apart. The set's
 * JSON shape is built once in to_json and reused both by the effective-templates JSON and by
 * template_set_to_json.
 */
#include "templates/model.h"

namespace tessary::templates {

std::string_view target_name(FieldTarget target) {
  switch (target) {
    case FieldTarget::kUserComment:
      return "UserComment";
    case FieldTarget::kKeywords:
      return "Keywords";
    case FieldTarget::kCaptionAbstract:
      return "Caption-Abstract";
    case FieldTarget::kPersonInImage:
      return "PersonInImage";
  }
  // Reached only by a value outside the four enumerators, such as one produced by a cast; it reads
  // as UserComment.
  return "UserComment";
}

std::optional<FieldTarget> target_from_name(std::string_view name) {
  // A linear scan over the four targets, compared byte for byte: "Keywords" gives kKeywords, while
  // "keywords" and " Keywords" give none.
  for (FieldTarget t : kFieldTargets) {
    if (target_name(t) == name) return t;
  }
  return std::nullopt;
}

std::string_view source_name(TemplateSource source) {
  switch (source) {
    case TemplateSource::kJob:
      return "job";
    case TemplateSource::kOrganization:
      return "organization";
    case TemplateSource::kAppDefault:
      return "app_default";
  }
  // As with targets, an out-of-range value falls back to the application-default name.
  return "app_default";
}

TemplateSet builtin_template_set() {
  return TemplateSet{
      1,
      "; ",
      {
          {FieldTarget::kUserComment, "{event_id}", true},
          {FieldTarget::kKeywords, "{person_name}, {team}, {organization}", true},
          {FieldTarget::kCaptionAbstract, "{person_name} - {team} - {shoot_date}", false},
          {FieldTarget::kPersonInImage, "{person_name}", true},
      }};
}

Json to_json(const TemplateSet& set) {
  Json fields = Json::array();
  for (const auto& f : set.fields) {
    // Each target is stored by its name, not its enum number, so reordering the enum does not
    // change stored text.
    fields.push_back(Json{
        {"target", target_name(f.target)}, {"template", f.template_text}, {"enabled", f.enabled}});
  }
  return Json{{"version", set.version}, {"joiner", set.joiner}, {"fields", std::move(fields)}};
}

Json to_json(const EffectiveTemplates& effective) {
  return Json{{"source", source_name(effective.source)}, {"set", to_json(effective.set)}};
}

std::string template_set_to_json(const TemplateSet& set) {
  // An indent of -1 puts everything on one line with no added whitespace; replace turns invalid
  // UTF-8 bytes into U+FFFD instead of throwing.
  return to_json(set).dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

}  // namespace tessary::templates
