#include "templates/set_reader.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ipc/decode.h"

namespace tessary::templates {
namespace {

// What the next value must be.
enum class Slot {
  kSet,  // the whole document
  kKey,  // inside an object, between values
  kVersion,
  kJoiner,
  kFields,
  kField,  // an element of "fields"
  kTarget,
  kTemplate,
  kEnabled,
  kSkipped,  // the value of a key that is not listed
  kDone,
};

std::string_view expected_text(Slot slot) {
  switch (slot) {
    case Slot::kSet:
      return "struct TemplateSet";
    case Slot::kVersion:
      return "u32";
    case Slot::kJoiner:
    case Slot::kTemplate:
      return "a string";
    case Slot::kFields:
      return "a sequence";
    case Slot::kField:
      return "struct FieldTemplate";
    case Slot::kTarget:
      return "enum FieldTarget";
    case Slot::kEnabled:
      return "a boolean";
    default:
      return "nothing";
  }
}

// Builds a set from parser events, in document order, failing at the first event that
// breaks the rules; both the text reader and the walk over a parsed value feed it, so the
// two read alike.
class SetBuilder {
 public:
  void null_value() { scalar(Json(nullptr)); }

  void boolean(bool v) {
    if (skipped_scalar()) return;
    if (slot_ != Slot::kEnabled) invalid_type(Json(v));
    field_.enabled = v;
    after_value();
  }

  void unsigned_integer(std::uint64_t v) {
    if (skipped_scalar()) return;
    if (slot_ != Slot::kVersion) invalid_type(Json(v));
    if (v > std::numeric_limits<std::uint32_t>::max()) invalid_value(Json(v));
    set_.version = static_cast<std::uint32_t>(v);
    after_value();
  }

  void integer(std::int64_t v) {
    if (v >= 0) return unsigned_integer(static_cast<std::uint64_t>(v));
    if (skipped_scalar()) return;
    if (slot_ != Slot::kVersion) invalid_type(Json(v));
    invalid_value(Json(v));
  }

  void floating(double v) { scalar(Json(v)); }

  void string(std::string&& v) {
    if (skipped_scalar()) return;
    switch (slot_) {
      case Slot::kJoiner:
        set_.joiner = std::move(v);
        break;
      case Slot::kTemplate:
        field_.template_text = std::move(v);
        break;
      case Slot::kTarget:
        if (auto t = target_from_name(v)) {
          field_.target = *t;
          break;
        }
        throw TemplateReadError(
            fmt::format("unknown variant `{}`, expected one of `UserComment`, `Keywords`, "
                        "`Caption-Abstract`, `PersonInImage`",
                        v));
      default:
        invalid_type(Json(std::move(v)));
    }
    after_value();
  }

  void start_object() {
    if (skipped_container_start()) return;
    if (slot_ == Slot::kSet) {
      frames_.push_back(Frame::kSet);
      seen_set_ = {};
    } else if (slot_ == Slot::kField) {
      frames_.push_back(Frame::kField);
      seen_field_ = {};
      field_ = {};
    } else {
      invalid_type(Json::object());
    }
    slot_ = Slot::kKey;
  }

  void key(std::string_view k) {
    if (skip_depth_ > 0) return;
    const bool in_set = frames_.back() == Frame::kSet;
    static constexpr std::pair<std::string_view, Slot> kSetKeys[] = {
        {"version", Slot::kVersion}, {"joiner", Slot::kJoiner}, {"fields", Slot::kFields}};
    static constexpr std::pair<std::string_view, Slot> kFieldKeys[] = {
        {"target", Slot::kTarget}, {"template", Slot::kTemplate}, {"enabled", Slot::kEnabled}};
    const auto& keys = in_set ? kSetKeys : kFieldKeys;
    auto& seen = in_set ? seen_set_ : seen_field_;
    slot_ = Slot::kSkipped;
    for (std::size_t i = 0; i < 3; ++i) {
      if (keys[i].first != k) continue;
      if (seen[i]) throw TemplateReadError(fmt::format("duplicate field `{}`", k));
      seen[i] = true;
      slot_ = keys[i].second;
    }
  }

  void end_object() {
    if (skipped_container_end()) return;
    if (frames_.back() == Frame::kSet) {
      require(seen_set_, {"version", "joiner", "fields"});
    } else {
      require(seen_field_, {"target", "template", "enabled"});
      set_.fields.push_back(std::move(field_));
    }
    frames_.pop_back();
    after_value();
  }

  void start_array() {
    if (skipped_container_start()) return;
    if (slot_ != Slot::kFields) invalid_type(Json::array());
    frames_.push_back(Frame::kFields);
    slot_ = Slot::kField;
  }

  void end_array() {
    if (skipped_container_end()) return;
    frames_.pop_back();
    after_value();
  }

  // Any other kind of value (a byte array in a parsed value).
  void other(const Json& v) { scalar(v); }

  // Whether the next value is skipped as a whole; a walker over a parsed value then passes
  // it by with `skip` instead of walking it.
  bool skips_next() const { return skip_depth_ == 0 && slot_ == Slot::kSkipped; }
  void skip() { after_value(); }

  TemplateSet take() { return std::move(set_); }

 private:
  enum class Frame { kSet, kFields, kField };
  using Seen = std::array<bool, 3>;

  void scalar(const Json& v) {
    if (skipped_scalar()) return;
    invalid_type(v);
  }

  bool skipped_scalar() {
    if (skip_depth_ > 0) return true;
    if (slot_ != Slot::kSkipped) return false;
    after_value();
    return true;
  }

  bool skipped_container_start() {
    if (skip_depth_ > 0 || slot_ == Slot::kSkipped) {
      ++skip_depth_;
      return true;
    }
    return false;
  }

  bool skipped_container_end() {
    if (skip_depth_ == 0) return false;
    if (--skip_depth_ == 0) after_value();
    return true;
  }

  void after_value() {
    if (frames_.empty()) {
      slot_ = Slot::kDone;
    } else {
      slot_ = frames_.back() == Frame::kFields ? Slot::kField : Slot::kKey;
    }
  }

  static void require(const Seen& seen, const std::array<std::string_view, 3>& names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!seen[i]) throw TemplateReadError(fmt::format("missing field `{}`", names[i]));
    }
  }

  [[noreturn]] void invalid_type(const Json& v) const {
    throw TemplateReadError(fmt::format("invalid type: {}, expected {}",
                                        ipc::describe_unexpected(v), expected_text(slot_)));
  }

  [[noreturn]] void invalid_value(const Json& v) const {
    throw TemplateReadError(fmt::format("invalid value: {}, expected {}",
                                        ipc::describe_unexpected(v), expected_text(slot_)));
  }

  Slot slot_ = Slot::kSet;
  std::vector<Frame> frames_;
  std::size_t skip_depth_ = 0;
  Seen seen_set_{};
  Seen seen_field_{};
  FieldTemplate field_;
  TemplateSet set_;
};

// A character iterator that counts how many bytes the parser has pulled, so a failure
// raised from an event can name where the parser stood.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, std::size_t* pulled) : p_(p), pulled_(pulled) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*pulled_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  std::size_t* pulled_;
};

// Forwards the parser's events to the builder. A number is only known to be complete once
// the parser has read the byte after it, so number events note that the position is one
// byte ahead.
class TextEvents : public nlohmann::json_sax<Json> {
 public:
  explicit TextEvents(SetBuilder& b) : b_(b) {}

  bool null() override {
    return scalar([&] { b_.null_value(); });
  }
  bool boolean(bool v) override {
    return scalar([&] { b_.boolean(v); });
  }
  bool number_integer(number_integer_t v) override {
    return number([&] { b_.integer(v); });
  }
  bool number_unsigned(number_unsigned_t v) override {
    return number([&] { b_.unsigned_integer(v); });
  }
  bool number_float(number_float_t v, const string_t&) override {
    return number([&] { b_.floating(v); });
  }
  bool string(string_t& v) override {
    return scalar([&] { b_.string(std::move(v)); });
  }
  bool binary(binary_t& v) override {
    return scalar([&] { b_.other(Json::binary(v)); });
  }
  bool start_object(std::size_t) override {
    return scalar([&] { b_.start_object(); });
  }
  bool key(string_t& k) override {
    return scalar([&] { b_.key(k); });
  }
  bool end_object() override {
    return scalar([&] { b_.end_object(); });
  }
  bool start_array(std::size_t) override {
    return scalar([&] { b_.start_array(); });
  }
  bool end_array() override {
    return scalar([&] { b_.end_array(); });
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    syntax_position_ = position;
    syntax_error_ = ex.what();
    return false;
  }

  bool after_number() const { return after_number_; }
  const std::string& syntax_error() const { return syntax_error_; }
  std::size_t syntax_position() const { return syntax_position_; }

 private:
  template <class F>
  bool scalar(F&& f) {
    after_number_ = false;
    f();
    return true;
  }
  template <class F>
  bool number(F&& f) {
    after_number_ = true;
    f();
    return true;
  }

  SetBuilder& b_;
  bool after_number_ = false;
  std::string syntax_error_;
  std::size_t syntax_position_ = 0;
};

// " at line L column C" for the byte offset `offset` (bytes read so far) of `text`.
std::string position_text(std::string_view text, std::size_t offset) {
  const std::string_view head = text.substr(0, std::min(offset, text.size()));
  std::size_t line = 1;
  for (char c : head) line += c == '\n' ? 1 : 0;
  const auto nl = head.rfind('\n');
  const std::size_t column = nl == std::string_view::npos ? head.size() : head.size() - nl - 1;
  return fmt::format(" at line {} column {}", line, column);
}

// The parser's message without its "[json.exception…] parse error at …: " head; the
// position is written the same way as for every other fault.
std::string syntax_description(const std::string& what) {
  const auto head = what.find("parse error");
  if (head == std::string::npos) return what;
  const auto colon = what.find(": ", head);
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

void walk(const Json& v, SetBuilder& b) {
  switch (v.type()) {
    case Json::value_t::null:
      b.null_value();
      return;
    case Json::value_t::boolean:
      b.boolean(v.get<bool>());
      return;
    case Json::value_t::number_integer:
      b.integer(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      b.unsigned_integer(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      b.floating(v.get<double>());
      return;
    case Json::value_t::string:
      b.string(v.get<std::string>());
      return;
    case Json::value_t::object: {
      b.start_object();
      // A duplicate mark stands for its key where the repetition occurred, which is after
      // the key itself; a key that merely looks like a mark is an unknown key.
      std::unordered_set<std::string_view> seen;
      for (auto it = v.begin(); it != v.end(); ++it) {
        std::string_view k = it.key();
        if (ipc::is_marker_key(k) && seen.contains(ipc::marked_key(k))) k = ipc::marked_key(k);
        seen.insert(k);
        b.key(k);
        if (b.skips_next()) {
          b.skip();
        } else {
          walk(it.value(), b);
        }
      }
      b.end_object();
      return;
    }
    case Json::value_t::array:
      b.start_array();
      for (const auto& item : v) walk(item, b);
      b.end_array();
      return;
    default:
      b.other(v);
      return;
  }
}

}  // namespace

TemplateSet parse_template_set(std::string_view text) {
  SetBuilder builder;
  TextEvents events(builder);
  std::size_t pulled = 0;
  bool ok = false;
  try {
    ok = Json::sax_parse(CountingIterator(text.data(), &pulled),
                         CountingIterator(text.data() + text.size(), &pulled), &events);
  } catch (const TemplateReadError& e) {
    std::size_t offset = pulled;
    const bool past_number =
        events.after_number() && offset > 0 && (text[offset - 1] < '0' || text[offset - 1] > '9');
    if (past_number) --offset;
    throw TemplateReadError(e.message() + position_text(text, offset));
  }
  if (!ok) {
    throw TemplateReadError(syntax_description(events.syntax_error()) +
                            position_text(text, events.syntax_position()));
  }
  return builder.take();
}

TemplateSet read_template_set(const Json& value) {
  SetBuilder builder;
  walk(value, builder);
  return builder.take();
}

}  // namespace tessary::templates
