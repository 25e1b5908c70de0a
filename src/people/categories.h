// Categories (teams, groups) of an organization and their subcategories, rows of
// `categories` and `subcategories`.
//
// Names are unique per organization (categories) and per category (subcategories),
// compared byte for byte; the lists order by sort_order (always 0: no command writes it),
// then by name with ASCII case folded, and rows that tie come in no defined order. Deletes
// are single statements: the foreign keys delete a category's subcategories and detach its
// subjects, which the subjects' Person-ID index can refuse.
//
// Operations take a connection the caller holds (the writer of DbPool) and throw the
// database's own error unchanged; the only texts of this module are the read-back
// failures "category|subcategory {id} not found after insert|update".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "ipc/decode.h"

namespace tessary::people {

struct Category {
  std::int64_t id = 0;
  std::int64_t organization_id = 0;
  std::string name;
  std::optional<std::string> description;
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
};

struct CategoryWithCount {
  std::int64_t id = 0;
  std::int64_t organization_id = 0;
  std::string name;
  std::optional<std::string> description;
  std::int64_t sort_order = 0;
  std::int64_t subject_count = 0;  // subjects whose category_id is this one
};

struct Subcategory {
  std::int64_t id = 0;
  std::int64_t category_id = 0;
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::int64_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
};

struct SubcategoryWithCount {
  std::int64_t id = 0;
  std::int64_t category_id = 0;
  std::string name;
  std::optional<std::string> display_name;
  std::int64_t sort_order = 0;
  std::int64_t subject_count = 0;  // subjects whose subcategory_id is this one
};

struct NewCategory {
  std::int64_t organization_id = 0;
  std::string name;
  std::optional<std::string> description;
};

// Replaces name and description (absent clears it); the organization never changes.
struct UpdateCategory {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
};

struct NewSubcategory {
  std::int64_t category_id = 0;
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
};

// Replaces name, display name and description (absent ones clear); the category never
// changes.
struct UpdateSubcategory {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
};

std::optional<Category> get_category(SQLite::Database& conn, std::int64_t id);
std::optional<Subcategory> get_subcategory(SQLite::Database& conn, std::int64_t id);

std::vector<CategoryWithCount> list_categories(SQLite::Database& conn,
                                               std::int64_t organization_id);
std::vector<SubcategoryWithCount> list_subcategories(SQLite::Database& conn,
                                                     std::int64_t category_id);
// The subcategories of every category of the organization in one sequence by name, not
// grouped by category.
std::vector<SubcategoryWithCount> list_subcategories_by_org(SQLite::Database& conn,
                                                            std::int64_t organization_id);

Category create_category(SQLite::Database& conn, const NewCategory& in);
Category update_category(SQLite::Database& conn, const UpdateCategory& in);
void delete_category(SQLite::Database& conn, std::int64_t id);

Subcategory create_subcategory(SQLite::Database& conn, const NewSubcategory& in);
Subcategory update_subcategory(SQLite::Database& conn, const UpdateSubcategory& in);
void delete_subcategory(SQLite::Database& conn, std::int64_t id);

ipc::Json to_json(const Category& c);
ipc::Json to_json(const CategoryWithCount& c);
ipc::Json to_json(const Subcategory& s);
ipc::Json to_json(const SubcategoryWithCount& s);

}  // namespace tessary::people

namespace tessary::ipc {
template <>
struct Decoder<people::NewCategory> {
  static people::NewCategory decode(const Json& v);
};
template <>
struct Decoder<people::UpdateCategory> {
  static people::UpdateCategory decode(const Json& v);
};
template <>
struct Decoder<people::NewSubcategory> {
  static people::NewSubcategory decode(const Json& v);
};
template <>
struct Decoder<people::UpdateSubcategory> {
  static people::UpdateSubcategory decode(const Json& v);
};
}  // namespace tessary::ipc
