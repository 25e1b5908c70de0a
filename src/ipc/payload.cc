#include "ipc/payload.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "core/error.h"

namespace tessary::ipc {
namespace {

// Marker keys start with a NUL byte, which a parsed key could only hold as "\u0000";
// such keys are never command arguments or record fields.
constexpr std::string_view kMarker{"\0dup:", 5};

std::string marker_for(std::string_view key) {
  std::string m(kMarker);
  m.append(key);
  return m;
}

// Builds the DOM like nlohmann's own SAX parser but keeps the first value of a
// repeated key and records the repetition.
class DomBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit DomBuilder(Json& root) : root_(root) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    Json* slot = place(Json::object());
    stack_.push_back({slot, {}, false});
    return true;
  }
  bool key(string_t& k) override {
    auto& top = stack_.back();
    top.key = k;
    top.skip = top.node->contains(k);
    if (top.skip) (*top.node)[marker_for(k)] = true;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Json* slot = place(Json::array());
    stack_.push_back({slot, {}, false});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* node;
    std::string key;
    bool skip;  // the current key repeats an earlier one: its value is dropped
  };

  bool put(Json v) {
    place(std::move(v));
    return true;
  }

  // Stores `v` where the parser is and returns its address (or a scratch slot when the
  // value belongs to a repeated key and is dropped).
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    auto& top = stack_.back();
    if (top.node->is_array()) {
      top.node->push_back(std::move(v));
      return &top.node->back();
    }
    if (top.skip) {
      scratch_.push_back(std::make_unique<Json>(std::move(v)));
      return scratch_.back().get();
    }
    Json& slot = (*top.node)[top.key];
    slot = std::move(v);
    return &slot;
  }

  Json& root_;
  std::vector<Frame> stack_;
  std::vector<std::unique_ptr<Json>> scratch_;
  std::string error_;
};

}  // namespace

Json parse_payload(std::string_view text) {
  Json root;
  DomBuilder builder(root);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
  if (!ok) throw Error(builder.error().empty() ? "invalid JSON" : builder.error());
  return root;
}

bool has_duplicate(const Json& object, std::string_view key) {
  return object.is_object() && object.contains(marker_for(key));
}

bool is_marker_key(std::string_view key) {
  return key.substr(0, kMarker.size()) == kMarker;
}

std::string_view marked_key(std::string_view marker) {
  return is_marker_key(marker) ? marker.substr(kMarker.size()) : marker;
}

double shortest_f32(float f) {
  if (!std::isfinite(f)) return f;
  char buf[32];
  const auto printed = std::to_chars(buf, buf + sizeof buf, f);
  double d = f;
  std::from_chars(buf, printed.ptr, d);
  return d;
}

}  // namespace tessary::ipc
