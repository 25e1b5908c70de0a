// JSON values of optional record fields: the value, or null when absent.
#pragma once

#include <optional>

#include "ipc/payload.h"

namespace tessary::people {

template <class T>
ipc::Json or_null(const std::optional<T>& v) {
  return v ? ipc::Json(*v) : ipc::Json(nullptr);
}

}  // namespace tessary::people
