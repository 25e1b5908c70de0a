// Single-precision values in JSON results.
#pragma once

namespace tessary::ipc {

// The double whose shortest decimal is the float's shortest decimal, so the JSON writer
// prints 0.1 for 0.1f. Infinities pass through (the writer prints them as null).
double json_number(float f);

}  // namespace tessary::ipc
