// ODS: OpenDocument spreadsheets, content.xml read with libzip and pugixml.
//
// LibreOffice writes runs of equal rows and cells once with a repeat count (a million empty
// rows at the end of a sheet is usual), so only cells holding a value are ever expanded, and
// the size of the expansion is worked out before any of it is made.
#include <algorithm>
#include <cstring>

#include "spreadsheet/detail.h"

namespace tessary::spreadsheet::detail {
namespace {

bool named(const pugi::xml_node& n, const char* name) {
  return n.type() == pugi::node_element && std::strcmp(n.name(), name) == 0;
}

bool is_cell(const pugi::xml_node& n) {
  return named(n, "table:table-cell") || named(n, "table:covered-table-cell");
}

bool is_row_group(const pugi::xml_node& n) {
  return named(n, "table:table-row-group") || named(n, "table:table-header-rows") ||
         named(n, "table:table-rows");
}

uint64_t repeat(const pugi::xml_node& n, const char* attribute) {
  auto a = n.attribute(attribute);
  if (!a) return 1;
  uint64_t v = a.as_ullong(1);
  return v == 0 ? 1 : v;
}

bool holds_value(const pugi::xml_node& cell) {
  if (cell.attribute("office:value-type") || cell.attribute("calcext:value-type")) return true;
  // Without a value type only a paragraph with content counts.
  return static_cast<bool>(cell.child("text:p").first_child());
}

// The next node after `n` in document order without entering `n`, staying inside `top`.
pugi::xml_node next_outside(pugi::xml_node n, const pugi::xml_node& top) {
  while (n && n != top) {
    if (auto s = n.next_sibling()) return s;
    n = n.parent();
  }
  return {};
}

// Calls f(row) for every table row of the table, row groups included, in document order.
template <typename F>
void for_each_row(const pugi::xml_node& table, F&& f) {
  for (auto n = table.first_child(); n;) {
    if (is_row_group(n) && n.first_child()) {
      n = n.first_child();
      continue;
    }
    if (named(n, "table:table-row")) f(n);
    n = next_outside(n, table);
  }
}

class OdsWorkbook : public Workbook {
 public:
  explicit OdsWorkbook(const Source& source) : Workbook(Format::Ods) {
    ZipPackage zip(source);
    if (zip.has("META-INF/manifest.xml")) check_not_encrypted(zip);
    content_ = parse_xml(zip.read("content.xml"), "content.xml");
    auto body = content_->doc.child("office:document-content").child("office:body");
    auto spreadsheet = body.child("office:spreadsheet");
    if (!spreadsheet) throw Error("content.xml holds no spreadsheet");
    for (auto t = spreadsheet.first_child(); t; t = t.next_sibling()) {
      if (!named(t, "table:table")) continue;
      sheets_.push_back({t.attribute("table:name").value(), SheetKind::Worksheet});
      tables_.push_back(t);
    }
  }

  Range read(size_t index) const override {
    if (index >= tables_.size()) throw Error(fmt::format("no sheet {}", index));
    const auto& table = tables_[index];

    // First the extent: rows holding a value (with their repeats) and the columns spanned.
    uint64_t row = 0, kept = 0, min_col = UINT64_MAX, max_col = 0;
    for_each_row(table, [&](const pugi::xml_node& r) {
      uint64_t rows = repeat(r, "table:number-rows-repeated");
      uint64_t col = 0;
      bool any = false;
      for (auto c = r.first_child(); c; c = c.next_sibling()) {
        if (!is_cell(c)) continue;
        uint64_t n = repeat(c, "table:number-columns-repeated");
        if (holds_value(c)) {
          any = true;
          min_col = std::min(min_col, col);
          max_col = std::max(max_col, col + n - 1);
        }
        col = std::min<uint64_t>(col + n, UINT64_MAX / 4);
      }
      if (any) {
        if (row >= kMaxRows || row + rows > kMaxRows || max_col >= kMaxCols) {
          throw Error(fmt::format("cell position out of range: row {}, column {}",
                                  std::min(row + rows, uint64_t{kMaxRows} + 1),
                                  std::min(max_col + 1, uint64_t{kMaxCols} + 1)));
        }
        kept += rows;
      }
      row = std::min<uint64_t>(row + rows, UINT64_MAX / 4);
    });
    RangeBuilder builder;
    if (kept == 0) return builder.finish();
    RangeBuilder::check_size(kept, max_col - min_col + 1);

    uint64_t text_budget = kMaxPartBytes;
    row = 0;
    for_each_row(table, [&](const pugi::xml_node& r) {
      uint64_t rows = repeat(r, "table:number-rows-repeated");
      uint64_t col = 0;
      for (auto c = r.first_child(); c; c = c.next_sibling()) {
        if (!is_cell(c)) continue;
        uint64_t n = repeat(c, "table:number-columns-repeated");
        if (holds_value(c)) {
          Cell value = cell(c, builder, text_budget);
          for (uint64_t dr = 0; dr < rows; ++dr) {
            for (uint64_t dc = 0; dc < n; ++dc) builder.add(row + dr, col + dc, value);
          }
        }
        col = std::min<uint64_t>(col + n, UINT64_MAX / 4);
      }
      row = std::min<uint64_t>(row + rows, UINT64_MAX / 4);
    });
    return builder.finish();
  }

 private:
  static void check_not_encrypted(const ZipPackage& zip) {
    auto manifest = parse_xml(zip.read("META-INF/manifest.xml"), "META-INF/manifest.xml");
    auto root = manifest->doc.child("manifest:manifest");
    for (auto e = root.child("manifest:file-entry"); e; e = e.next_sibling("manifest:file-entry")) {
      if (std::strcmp(e.attribute("manifest:full-path").value(), "content.xml") == 0 &&
          e.child("manifest:encryption-data")) {
        throw Unsupported("workbook is encrypted");
      }
    }
  }

  // The text of a cell's paragraphs, joined by line breaks. <text:s> stands for spaces;
  // their expansion draws on `budget` so a crafted count cannot fill the memory.
  static std::string paragraphs(const pugi::xml_node& cell, uint64_t& budget) {
    std::string out;
    bool first = true;
    for (auto p = cell.child("text:p"); p; p = p.next_sibling("text:p")) {
      if (!first) out += '\n';
      first = false;
      for (auto n = p.first_child(); n;) {
        if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
          out += n.value();
        } else if (named(n, "text:s")) {
          uint64_t count = repeat(n, "text:c");
          if (count > budget) throw Error("sheet text is too large");
          budget -= count;
          out.append(static_cast<size_t>(count), ' ');
        } else if (named(n, "text:tab")) {
          out += '\t';
        } else if (named(n, "text:line-break")) {
          out += '\n';
        } else if (n.type() == pugi::node_element && !named(n, "office:annotation") &&
                   n.first_child()) {
          n = n.first_child();  // a span or link: its text counts
          continue;
        }
        n = next_outside(n, p);
      }
    }
    return out;
  }

  static Cell cell(const pugi::xml_node& c, RangeBuilder& builder, uint64_t& budget) {
    std::string_view ext_type = c.attribute("calcext:value-type").value();
    if (ext_type == "error") {
      std::string text = paragraphs(c, budget);
      CellError e;
      if (parse_error_text(text, &e)) return Cell::error(e);
      return Cell::text(builder.keep(std::move(text)));
    }
    std::string_view type = c.attribute("office:value-type").value();
    if (type == "float" || type == "percentage" || type == "currency") {
      double d = 0;
      if (!parse_double(c.attribute("office:value").value(), &d)) {
        throw Error(fmt::format("invalid number {}", c.attribute("office:value").value()));
      }
      return Cell::number(d);
    }
    if (type == "boolean") {
      std::string_view v = c.attribute("office:boolean-value").value();
      return Cell::boolean(v == "true" || v == "1");
    }
    if (type == "date") return Cell::iso(builder.keep(c.attribute("office:date-value").value()));
    if (type == "time") return Cell::iso(builder.keep(c.attribute("office:time-value").value()));
    if (auto s = c.attribute("office:string-value")) return Cell::text(builder.keep(s.value()));
    return Cell::text(builder.keep(paragraphs(c, budget)));
  }

  std::unique_ptr<XmlPart> content_;
  std::vector<pugi::xml_node> tables_;
};

}  // namespace

std::unique_ptr<Workbook> open_ods(const Source& source) {
  return std::make_unique<OdsWorkbook>(source);
}

}  // namespace tessary::spreadsheet::detail
