// Category commands: categories_list, categories_create, categories_update,
// categories_delete, subcategories_list, subcategories_list_by_org, subcategories_create,
// subcategories_update, subcategories_delete; and the subject lists that follow the
// categories: subjects_list_by_category, subjects_list_by_subcategory,
// subjects_list_uncategorized, subjects_count_uncategorized,
// subjects_external_ids_with_prefix. Each holds the writer connection for all its
// statements, reads included; none opens a transaction.
#pragma once

#include "dispatcher.h"

namespace tessary {

void register_categories_commands(CommandTable& table);

}  // namespace tessary
