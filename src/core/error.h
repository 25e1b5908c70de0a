// The project's error type: a chain of messages, outermost first.
//
// Commands hand the UI only the outermost message (`what()`); log lines print the
// whole chain joined by ": " (`full()`). Wrap a lower-level failure with a context
// ("creating {}", "running exiftool") using `Error::wrap`.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

class Error : public std::exception {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // A new error whose outer message is `context` and whose causes are `cause`'s chain.
  static Error wrap(std::string context, const std::exception& cause);

  const char* what() const noexcept override { return chain_.front().c_str(); }
  const std::string& message() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }
  std::string full() const;

 private:
  Error() = default;
  std::vector<std::string> chain_;
};

// The whole chain of any exception: Error's chain joined by ": ", else what().
std::string full_message(const std::exception& e);

}  // namespace tessary
