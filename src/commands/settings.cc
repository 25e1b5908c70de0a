/*
 * Registers the three settings commands as lambdas. Get and set send the API key setting through
 * the api helpers instead of the plain settings table calls; list uses db::list_settings for every
 * row.
 */
#include "commands/settings.h"

#include "api/key_setting.h"
#include "db/pool.h"
#include "db/settings_store.h"

namespace tessary {
namespace {

// A missing value becomes JSON null and a present one a JSON string.
ipc::Json optional_text(const std::optional<std::string>& v) {
  return v ? ipc::Json(*v) : ipc::Json(nullptr);
}

}  // namespace

void register_settings_commands(CommandTable& table) {
  table.add("settings_list", [](const Call& c) -> ipc::Json {
    db::DbPool& pool = c.db();
    std::vector<db::Setting> rows;
    {
      auto w = pool.writer();
      rows = db::list_settings(*w);
    }
    ipc::Json out = ipc::Json::array();
    for (const auto& row : rows) {
      out.push_back(ipc::Json{{"key", row.key}, {"value", optional_text(row.value)}});
    }
    return out;
  });

  table.add("settings_get", [](const Call& c) -> ipc::Json {
    db::DbPool& pool = c.db();
    auto key = c.args.get<std::string>("key");
    auto w = pool.writer();
    // This is checked before the generic lookup, so settings_get never reads the API key through
    // db::get_setting.
    if (key == api::kApiKeySetting) return optional_text(api::read_api_key(*w));
    return optional_text(db::get_setting(*w, key));
  });

  table.add("settings_set", [](const Call& c) -> ipc::Json {
    db::DbPool& pool = c.db();
    auto key = c.args.get<std::string>("key");
    // The value may be absent, and it is then passed on as an empty optional to either store.
    auto value = c.args.opt<std::string>("value");
    auto w = pool.writer();
    if (key == api::kApiKeySetting) {
      api::write_api_key(*w, value);
      return nullptr;
    }
    db::set_setting(*w, key, value);
    return nullptr;
  });
}

}  // namespace tessary
