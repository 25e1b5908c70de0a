// The switch of the references experiment (alternates join the matching, with the guardrail
// and the shadow log). Read from the `settings` table on every call; nothing is cached.
#pragma once

#include <SQLiteCpp/Database.h>

namespace tessary::processing {

// On unless the stored value is exactly "0", "off" or "false". An absent row, NULL, any other
// text and a read that fails all count as on. Runs one statement on the connection given; the
// caller holds the writer lock.
bool read_references_v2_enabled(SQLite::Database& conn) noexcept;

}  // namespace tessary::processing
