// Reading a stamp template set from JSON text or from an already parsed JSON value.
//
// The rules are the same for stored text and for command arguments: the value is an
// object; "version", "joiner" and "fields" are all required, and so are "target",
// "template" and "enabled" in each element of "fields"; a key that is not listed is
// skipped (and gone after the next write); a listed key given twice is an error;
// "version" is a JSON integer from 0 to 4294967295; targets are compared exactly. Nothing
// else is checked: empty field lists, repeated targets, any version and empty texts read.
//
// Descriptions read like "missing field `joiner`", "duplicate field `version`",
// "invalid type: string \"1\", expected u32", "invalid value: integer `-1`, expected u32",
// "unknown variant `keywords`, expected one of `UserComment`, `Keywords`,
// `Caption-Abstract`, `PersonInImage`"; from text they end with " at line L column C",
// the position of the last byte the parser had read (column 0: before the first byte of
// the line).
#pragma once

#include <string_view>

#include "core/error.h"
#include "templates/model.h"

namespace tessary::templates {

// A set that does not read; the message is the description above.
class TemplateReadError : public Error {
 public:
  using Error::Error;
};

// Reads one JSON document holding a set; nothing but white space may follow it.
// Throws TemplateReadError.
TemplateSet parse_template_set(std::string_view text);

// Reads a set from a value parsed by ipc::parse_payload, whose duplicate-key marks it
// honours. Throws TemplateReadError (descriptions without a position).
TemplateSet read_template_set(const Json& value);

}  // namespace tessary::templates
