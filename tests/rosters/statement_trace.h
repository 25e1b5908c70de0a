// Records the statements the writer connection runs, with their bound values, for tests
// that check which lookups a command made and in what order.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"

namespace tessary::testing {

class StatementTrace {
 public:
  // Records every statement whose SQL text starts with `prefix`, from now until destroyed.
  StatementTrace(db::DbPool& pool, std::string prefix) : pool_(pool), prefix_(std::move(prefix)) {
    auto w = pool_.writer();
    sqlite3_trace_v2(w->getHandle(), SQLITE_TRACE_STMT, &StatementTrace::on_statement, this);
  }
  ~StatementTrace() {
    auto w = pool_.writer();
    sqlite3_trace_v2(w->getHandle(), 0, nullptr, nullptr);
  }
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

  // The recorded statements with their parameters filled in.
  const std::vector<std::string>& statements() const { return statements_; }
  void clear() { statements_.clear(); }

 private:
  static int on_statement(unsigned, void* self, void* stmt, void* sql) {
    auto* t = static_cast<StatementTrace*>(self);
    if (std::string_view(static_cast<const char*>(sql)).starts_with(t->prefix_)) {
      char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
      t->statements_.emplace_back(expanded ? expanded : "");
      sqlite3_free(expanded);
    }
    return 0;
  }

  db::DbPool& pool_;
  std::string prefix_;
  std::vector<std::string> statements_;
};

}  // namespace tessary::testing
