/*
 * Prints the float's shortest decimal and reads it back as a double; non-finite values return
 * unchanged.
 */
#include "ipc/json_number.h"

#include <charconv>
#include <cmath>

namespace tessary::ipc {

double json_number(float f) {
  if (!std::isfinite(f)) return f;
  char buf[32];
  const auto printed = std::to_chars(buf, buf + sizeof buf, f);
  double d = f;
  std::from_chars(buf, printed.ptr, d);
  return d;
}

}  // namespace tessary::ipc
