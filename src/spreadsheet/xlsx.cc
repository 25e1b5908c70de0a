// XLSX and XLSM: the Office Open XML package, read with libzip and pugixml.
#include <cstring>

#include "spreadsheet/detail.h"

namespace tessary::spreadsheet::detail {
namespace {

// The text of a string item (<si> or <is>): its <t>, or the <t> of each rich-text run
// <r>; phonetic runs <rPh> are left out.
std::string item_text(const pugi::xml_node& item) {
  // The runs are joined first, then the OOXML escapes are decoded once over the joined text.
  std::string out;
  for (auto c = item.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    auto name = local_name(c);
    if (name == "t") {
      out += c.text().get();
    } else if (name == "r") {
      // A run without a <t> child adds nothing, since the text of a null pugixml node reads as an
      // empty string.
      auto t = child_local(c, "t");
      out += t.text().get();
    }
  }
  return decode_ooxml_escapes(out);
}

// "BC12" -> column 54, row 11 (0-based); false when the reference is malformed.
bool parse_reference(std::string_view ref, uint64_t* row, uint64_t* col) {
  // Only upper-case A–Z letters followed by decimal digits are accepted; a "$" marker, lower case,
  // a space or a second run of letters makes the reference malformed. Trace of "BC12": B gives c =
  // 2, C gives 2*26+3 = 55, the digits give r = 12, so row 11 and column 54.
  size_t i = 0;
  uint64_t c = 0, r = 0;
  while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z') {
    c = c * 26 + static_cast<uint64_t>(ref[i] - 'A' + 1);
    // Checked after every letter, so a long run of letters stops before the column value can grow
    // without bound.
    if (c > kMaxCols) return false;
    ++i;
  }
  // No letters at all, or letters with no digits after them (as in "BC"), is malformed.
  if (i == 0 || i == ref.size()) return false;
  for (; i < ref.size(); ++i) {
    if (ref[i] < '0' || ref[i] > '9') return false;
    r = r * 10 + static_cast<uint64_t>(ref[i] - '0');
    if (r > kMaxRows) return false;
  }
  // References count rows from 1, so row 0 is malformed.
  if (r == 0) return false;
  *row = r - 1;
  *col = c - 1;
  return true;
}

// Plain decimal digits only, at most 12 of them, so the value stays below 10^12 and cannot
// overflow; an empty string, a sign or a blank fails.
bool parse_index(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 12) return false;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<uint64_t>(ch - '0');
  }
  *out = v;
  return true;
}

// The constructor parses the workbook part once and records each sheet's name, kind and part path,
// plus the shared-string part; read() then parses a single sheet part per call, and loads the
// shared strings only when that sheet has a cell of type "s".
class XlsxWorkbook : public Workbook {
 public:
  explicit XlsxWorkbook(const Source& source) : Workbook(Format::Xlsx), zip_(source) {
    std::string workbook = office_document(zip_, "xl/workbook.xml");
    auto xml = parse_xml(zip_.read(workbook), workbook);
    auto rels = read_relationships(zip_, workbook);
    auto root = child_local(xml->doc, "workbook");
    auto sheets = child_local(root, "sheets");
    for (auto s = sheets.first_child(); s; s = s.next_sibling()) {
      if (s.type() != pugi::node_element || local_name(s) != "sheet") continue;
      std::string_view rid;
      for (auto a = s.first_attribute(); a; a = a.next_attribute()) {
        std::string_view n = a.name();
        // The relationship id is taken from any attribute whose name ends in ":id", whatever
        // prefix the document gives the relationships namespace; if there are several, the last
        // one wins.
        if (n.size() > 3 && n.ends_with(":id")) rid = a.value();
      }
      SheetInfo info{decode_ooxml_escapes(s.attribute("name").value()), SheetKind::Worksheet};
      std::string part;
      // With several matching relationships the last decides kind and part; with none, the kind
      // stays Worksheet and the part stays empty, so read() throws for that sheet.
      for (const auto& r : rels) {
        if (r.id == rid) {
          info.kind = sheet_kind_from_relationship(r.type);
          part = r.target;
        }
      }
      // sheets_ and parts_ are filled in step, so one index is valid for both.
      sheets_.push_back(std::move(info));
      parts_.push_back(std::move(part));
    }
    for (const auto& r : rels) {
      // Matched on the suffix of the relationship type, so any namespace URI ending in
      // "/sharedStrings" counts; the last match wins.
      if (std::string_view(r.type).ends_with("/sharedStrings")) shared_part_ = r.target;
    }
    if (shared_part_.empty() && zip_.has("xl/sharedStrings.xml")) {
      shared_part_ = "xl/sharedStrings.xml";
    }
  }

  Range read(size_t index) const override {
    if (index >= sheets_.size()) throw Error(fmt::format("no sheet {}", index));
    RangeBuilder builder;
    // A chart sheet has no cell grid, so it reads as an empty range.
    if (sheets_[index].kind == SheetKind::ChartSheet) return builder.finish();
    if (parts_[index].empty()) {
      throw Error(fmt::format("sheet '{}' has no part in the package", sheets_[index].name));
    }
    auto xml = parse_xml(zip_.read(parts_[index]), parts_[index]);
    auto data = child_local(child_local(xml->doc, "worksheet"), "sheetData");
    // Macro sheets keep their cells under <macrosheet>. When neither element is present, data is a
    // null node and the loop below adds nothing.
    if (!data) data = child_local(child_local(xml->doc, "macrosheet"), "sheetData");
    // The table stays null until the first cell of type "s", so a sheet that never refers to a
    // shared string does not parse that part.
    std::shared_ptr<const std::vector<std::string>> strings;
    bool strings_loaded = false;
    uint64_t row = 0;
    bool first_row = true;
    for (auto r = data.first_child(); r; r = r.next_sibling()) {
      if (r.type() != pugi::node_element || local_name(r) != "row") continue;
      uint64_t given = 0;
      // A valid 1-based r sets the row. A missing or bad one follows the previous row, and a first
      // row without one is row 0: rows r="3" then unnumbered become rows 2 and 3.
      if (auto a = r.attribute("r"); a && parse_index(a.value(), &given) && given > 0) {
        row = given - 1;
      } else if (!first_row) {
        ++row;
      }
      first_row = false;
      uint64_t col = 0;
      bool first_cell = true;
      for (auto c = r.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element || local_name(c) != "c") continue;
        uint64_t cr = 0, cc = 0;
        // A cell's own reference overrides both the row and the column. Without one, the cell
        // takes the column after the previous cell, and the first cell of each row takes column 0.
        if (auto a = c.attribute("r"); a && parse_reference(a.value(), &cr, &cc)) {
          row = cr;
          col = cc;
        } else if (!first_cell) {
          ++col;
        }
        first_cell = false;
        std::string_view type = c.attribute("t").value();
        if (type == "s" && !strings_loaded) {
          strings = shared_strings();
          builder.share(strings);
          strings_loaded = true;
        }
        // strings is still null when no "s" cell has been seen; cell() dereferences it only for
        // type "s", which has loaded it by then.
        builder.add(row, col, cell(c, type, strings.get(), builder));
      }
    }
    return builder.finish();
  }

 private:
  std::shared_ptr<const std::vector<std::string>> shared_strings() const {
    auto out = std::make_shared<std::vector<std::string>>();
    if (shared_part_.empty()) return out;
    auto xml = parse_xml(zip_.read(shared_part_), shared_part_);
    auto sst = child_local(xml->doc, "sst");
    for (auto si = sst.first_child(); si; si = si.next_sibling()) {
      if (si.type() == pugi::node_element && local_name(si) == "si") {
        out->push_back(item_text(si));
      }
    }
    return out;
  }

  // Chooses the cell value by the t attribute: inline strings, shared-string indexes, formula
  // strings, booleans, errors and ISO dates, with any other t (or none) parsed as a number. Text
  // made here goes through builder.keep, while a shared string is taken from the table as it is.
  static Cell cell(const pugi::xml_node& c, std::string_view type,
                   const std::vector<std::string>* strings, RangeBuilder& builder) {
    auto v = child_local(c, "v");
    std::string_view value = v.text().get();
    if (type == "inlineStr") {
      auto is = child_local(c, "is");
      // An inlineStr cell without <is> falls back to the text of its <v>, and is an empty cell
      // when it has neither.
      if (!is) return v ? Cell::text(builder.keep(decode_ooxml_escapes(value))) : Cell();
      return Cell::text(builder.keep(item_text(is)));
    }
    if (!v) return {};  // no value; a formula never calculated
    if (type == "s") {
      uint64_t i = 0;
      // An index that is not plain digits, or that lies past the end of the table, throws; for
      // example "7" with a five-entry table.
      if (!parse_index(value, &i) || i >= strings->size()) {
        throw Error(fmt::format("shared string index {} out of range", value));
      }
      return Cell::text((*strings)[i]);
    }
    if (type == "str") return Cell::text(builder.keep(decode_ooxml_escapes(value)));
    // Any other text, such as "0" or "TRUE", reads as false.
    if (type == "b") return Cell::boolean(value == "1" || value == "true");
    if (type == "e") {
      CellError e;
      // An error value outside the eight reads as its text, as it shows in the sheet.
      if (!parse_error_text(value, &e)) return Cell::text(builder.keep(std::string(value)));
      return Cell::error(e);
    }
    if (type == "d") return Cell::iso(builder.keep(std::string(value)));
    // Type "n", no type and any unknown type all end here and must parse as a number.
    double d = 0;
    if (!parse_double(value, &d)) throw Error(fmt::format("invalid number {}", value));
    return Cell::number(d);
  }

  ZipPackage zip_;
  // For each sheet, the part path taken from its relationship; empty when no relationship matched.
  std::vector<std::string> parts_;
  // Empty when the package has no shared-string part; shared_strings() then returns an empty
  // table, so any "s" cell throws out of range.
  std::string shared_part_;
};

}  // namespace

// Any Error raised while opening is rethrown unchanged, unless the source starts with the OLE2
// compound-file signature and holds an encrypted package; then it becomes Unsupported instead.
std::unique_ptr<Workbook> open_xlsx(const Source& source) {
  try {
    return std::make_unique<XlsxWorkbook>(source);
  } catch (const Error&) {
    // An encrypted workbook is an OLE2 compound file holding the encrypted package.
    if (source.head(4) == "\xD0\xCF\x11\xE0" && is_encrypted_package(source)) {
      throw Unsupported("workbook is encrypted");
    }
    throw;
  }
}

}  // namespace tessary::spreadsheet::detail
