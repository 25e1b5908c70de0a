/*
 * Builds and joins Error chains: wrap puts the context first, then either an inner Error's whole
 * chain or a foreign exception's what(). full and full_message join the chain with ": ", so
 * wrapping "running exiftool" around "not found" prints "running exiftool: not found".
 */
#include "core/error.h"

namespace tessary {

Error Error::wrap(std::string context, const std::exception& cause) {
  Error e;
  e.chain_.push_back(std::move(context));
  if (const auto* inner = dynamic_cast<const Error*>(&cause)) {
    e.chain_.insert(e.chain_.end(), inner->chain_.begin(), inner->chain_.end());
  } else {
    e.chain_.emplace_back(cause.what());
  }
  return e;
}

std::string Error::full() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

std::string full_message(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->full();
  return e.what();
}

}  // namespace tessary
