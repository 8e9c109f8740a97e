// JSON texts already in the form the foundation's writer prints (the journal's and the log's own
// lines), laid out again as the indented document form without being parsed: a record shown in a
// full report goes from its line's text to the report's text at the speed of a copy, and no value
// of it is ever built.
//
// A text is in the writer's form when parsing it and writing it again gives the very same tokens:
// keys in strictly rising order and without escapes, strings with exactly the writer's escapes
// (pure ASCII), integers bare, floats in their shortest round-trip text, NaN / Infinity /
// -Infinity as bare words. Only the white space between tokens may differ. Anything else (a line
// of another writer) is for the parser and the writer.
//
// Stateless; any thread may call these.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/json_line.hpp"  // TextSink

namespace varnix {

// True when `text` is one JSON value in the writer's form (see above).
bool is_writer_form(std::string_view text);

// A member of an object: its key (no escapes, as the writer's form has them) and its value's text.
using FormMember = std::pair<std::string_view, std::string_view>;
// The members of the object `text` holds, in order, when it is an object in the writer's form;
// nothing otherwise.
std::optional<std::vector<FormMember>> writer_form_members(std::string_view text);
// The members of `object`, an object text already known to be in the writer's form (a member's
// value that writer_form_members gave), unchecked.
std::vector<FormMember> members_of_writer_form(std::string_view object);

// The text json_line writes of the value `text` holds, which must be in the writer's form: the
// same tokens on one line with the line's separators, made without parsing.
std::string writer_form_line(std::string_view text);

// Writes `text`, which must be in the writer's form, as dump_json(parse(text),
// json_document_format()) would lay it out at nesting `level` (every line after the first
// indented by two spaces a level more), in blocks of about a megabyte or less.
void write_indented(std::string_view text, std::size_t level, const TextSink& out);

}  // namespace varnix
