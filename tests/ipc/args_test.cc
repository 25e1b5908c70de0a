/*
 * Checks how command arguments are read from an IPC payload and how records are decoded, judged by
 * the exact error text each bad input gives. Args pairs a parsed Payload with a command name; get
 * and opt read one key and throw Error with a "invalid args `key` for command …:" prefix before
 * the inner message. parse_payload builds the JSON DOM, keeping the first value of a repeated key
 * plus a marker that has_duplicate finds. The Decoder<NewThing> specialization shows the record
 * path: RecordReader takes fields by name from an object or by position from an array, then finish
 * is called.
 */
#include "ipc/args.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessary::ipc {
namespace {

// Reads one argument of some type from a payload; returns the error text, or "" on success.
std::string read_error(const std::string& payload_text,
                       const std::function<void(const Args&)>& read) {
  // The command name is fixed as settings_get, so every expected text below names that command.
  Payload payload = parse_payload(payload_text);
  Args args("settings_get", payload);
  try {
    read(args);
  } catch (const Error& e) {
    // what() is the whole text, prefix included, so the cases compare the full message.
    return e.what();
  }
  return "";
}

// name becomes the test's suffix through the lambda closing the instantiation, so it may hold only
// letters, digits and underscores.
struct ArgCase {
  const char* name;
  const char* payload;
  std::function<void(const Args&)> read;
  const char* expected_error;  // "" = accepted
};

class ArgReaderTest : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ArgReaderTest, GivesTheExactText) {
  const auto& c = GetParam();
  EXPECT_EQ(read_error(c.payload, c.read), c.expected_error);
}

// Each reader drops the value it reads; only whether it throws, and with which text, is checked.
auto get_string = [](const Args& a) { a.get<std::string>("key"); };
auto get_int = [](const Args& a) { a.get<std::int64_t>("key"); };
auto get_bool = [](const Args& a) { a.get<bool>("key"); };
auto get_float = [](const Args& a) { a.get<double>("key"); };
auto get_ints = [](const Args& a) { a.get<std::vector<std::int64_t>>("key"); };

// Just outside each end of i64 the texts differ: 2^63 is an integer out of range, while one below
// the minimum arrives as a float. A whole float like 5.0 is refused for an integer, but 5 is
// accepted for a double. Key matching is exact: "Key" counts as an extra key and is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgReaderTest,
    ::testing::Values(
        ArgCase{"missing_key", "{}", get_string,
                "invalid args `key` for command `settings_get`: command settings_get missing "
                "required key key"},
        ArgCase{"payload_not_object", "[1]", get_string,
                "invalid args `key` for command `settings_get`: command settings_get missing "
                "required key key"},
        ArgCase{"int_for_string", R"({"key": 5})", get_string,
                "invalid args `key` for command `settings_get`: invalid type: integer `5`, "
                "expected a string"},
        ArgCase{"null_for_required", R"({"key": null})", get_string,
                "invalid args `key` for command `settings_get`: invalid type: null, expected a "
                "string"},
        ArgCase{"string_for_int", R"({"key": "7"})", get_int,
                "invalid args `key` for command `settings_get`: invalid type: string \"7\", "
                "expected i64"},
        ArgCase{"two_to_the_63", R"({"key": 9223372036854775808})", get_int,
                "invalid args `key` for command `settings_get`: invalid value: integer "
                "`9223372036854775808`, expected i64"},
        ArgCase{"int64_max", R"({"key": 9223372036854775807})", get_int, ""},
        ArgCase{"int64_min", R"({"key": -9223372036854775808})", get_int, ""},
        ArgCase{"below_int64_min", R"({"key": -9223372036854775809})", get_int,
                "invalid args `key` for command `settings_get`: invalid type: floating point "
                "`-9.223372036854776e18`, expected i64"},
        ArgCase{"fraction_for_int", R"({"key": 2.5})", get_int,
                "invalid args `key` for command `settings_get`: invalid type: floating point "
                "`2.5`, expected i64"},
        ArgCase{"whole_float_for_int", R"({"key": 5.0})", get_int,
                "invalid args `key` for command `settings_get`: invalid type: floating point "
                "`5.0`, expected i64"},
        ArgCase{"int_for_float", R"({"key": 5})", get_float, ""},
        ArgCase{"string_for_bool", R"({"key": "true"})", get_bool,
                "invalid args `key` for command `settings_get`: invalid type: string \"true\", "
                "expected a boolean"},
        ArgCase{"one_for_bool", R"({"key": 1})", get_bool,
                "invalid args `key` for command `settings_get`: invalid type: integer `1`, "
                "expected a boolean"},
        ArgCase{"array_element", R"({"key": [1, "2"]})", get_ints,
                "invalid args `key` for command `settings_get`: invalid type: string \"2\", "
                "expected i64"},
        ArgCase{"map_for_array", R"({"key": {}})", get_ints,
                "invalid args `key` for command `settings_get`: invalid type: map, expected a "
                "sequence"},
        ArgCase{"duplicate_key", R"({"key": "a", "key": "b"})", get_string,
                "invalid args `key` for command `settings_get`: duplicate field `key`"},
        ArgCase{"extra_keys_ignored", R"({"key": "a", "other": 1, "Key": 2})", get_string, ""},
        ArgCase{"quote_escaped", R"({"key": "a\"b"})", get_int,
                "invalid args `key` for command `settings_get`: invalid type: string "
                "\"a\\\"b\", expected i64"}),
    [](const auto& info) { return std::string(info.param.name); });

// opt treats an absent key and a null alike as empty, but a value of the wrong type still throws.
TEST(ArgReader, OptionalAbsentAndNullAreBothEmpty) {
  for (const char* text : {"{}", R"({"value": null})"}) {
    Payload p = parse_payload(text);
    Args args("settings_set", p);
    EXPECT_EQ(args.opt<std::string>("value"), std::nullopt) << text;
  }
  Payload p = parse_payload(R"({"value": 3})");
  EXPECT_THROW(Args("settings_set", p).opt<std::string>("value"), Error);
}

TEST(ArgReader, BytesPayloadIsRefusedWithItsOwnText) {
  // Payload can hold raw bytes instead of JSON; any key read from it fails with a text naming the
  // bytes payload.
  Payload p = std::vector<std::uint8_t>{1, 2, 3};
  Args args("settings_get", p);
  try {
    args.get<std::string>("key");
    FAIL() << "accepted a bytes payload";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "invalid args `key` for command `settings_get`: command settings_get expected a "
                 "value for key key but the IPC call used a bytes payload");
  }
}

TEST(ArgReader, ReadsTheFirstOfTwoValuesOnlyThroughTheMarker) {
  // The DOM keeps the first value of a repeated key; the marker is no real key.
  Json j = parse_payload(R"({"a": {"b": 1, "b": 2}, "c": [{"d": 1}]})");
  // The repeat is reported only on the object that holds it, not on the parent that contains that
  // object.
  EXPECT_TRUE(has_duplicate(j["a"], "b"));
  EXPECT_FALSE(has_duplicate(j, "a"));
  EXPECT_EQ(j["a"]["b"], 1);
  // The marker leaves arrays of objects unchanged.
  EXPECT_EQ(j["c"][0]["d"], 1);
}

TEST(ArgReader, MalformedJsonIsAnError) {
  // Both a cut-off document and trailing text after a complete value are refused.
  EXPECT_THROW(parse_payload("{\"key\": "), Error);
  EXPECT_THROW(parse_payload("{} x"), Error);
}

// A record of the shape command inputs use.
struct NewThing {
  // The fields cover a required string, a nullable integer, a bool with a default and a
  // range-checked u32.
  std::string name;
  std::optional<std::int64_t> parent_id;
  bool secure = false;
  std::uint32_t port = 0;
};

}  // namespace

template <>
struct Decoder<NewThing> {
  static NewThing decode(const Json& v) {
    // 4 is the field count used for the array form: ["a", null] gives "invalid length 2, expected
    // struct NewThing with 4 elements". The order of the field calls below sets the array
    // positions, as in ["a", null, true, 21].
    RecordReader r(v, "NewThing", 4);
    NewThing t;
    r.field("name", t.name);
    // An optional field may be absent or null; both leave nullopt.
    r.field("parent_id", t.parent_id);
    // field_or fills the default when the key is absent, so secure is not required.
    r.field_or("secure", t.secure, false);
    r.field("port", t.port);
    // Called after every field is read; a five-element array fails here with "expected fewer
    // elements in array".
    r.finish();
    return t;
  }
};

namespace {

// A DecodeError from a bare decode carries no Args prefix, so the table below holds only the inner
// texts.
std::string record_error(const std::string& text) {
  try {
    decode<NewThing>(parse_payload(text));
  } catch (const DecodeError& e) {
    return e.what();
  }
  return "";
}

TEST(RecordReader, FieldErrorsTable) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {R"({"name": "a", "port": 21})", ""},
      {R"({"name": "a", "port": 21, "parent_id": null, "unknown": [1]})", ""},
      {R"({"port": 21})", "missing field `name`"},
      {R"({})", "missing field `name`"},
      {R"({"name": "a", "name": "b", "port": 21})", "duplicate field `name`"},
      {R"({"name": 3, "port": 21})", "invalid type: integer `3`, expected a string"},
      {R"({"name": "a", "port": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name": "a", "port": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"("x")", "invalid type: string \"x\", expected struct NewThing"},
      {R"(["a", null, true, 21])", ""},
      {R"(["a", null])", "invalid length 2, expected struct NewThing with 4 elements"},
      {R"(["a", null, true, 21, 5])", "invalid length 5, expected fewer elements in array"},
  };
  // Unknown keys are ignored, -1 and 2^32 both fail the u32 range, and a bare string is refused as
  // not a struct.
  for (const auto& c : cases) EXPECT_EQ(record_error(c.input), c.error) << c.input;
}

TEST(RecordReader, DefaultsAndOptionalsWhenAbsent) {
  // Only name and port are given; the others take their empty or default values.
  auto t = decode<NewThing>(parse_payload(R"({"name": "a", "port": 7})"));
  EXPECT_EQ(t.parent_id, std::nullopt);
  EXPECT_FALSE(t.secure);
  EXPECT_EQ(t.port, 7u);
}

}  // namespace
}  // namespace tessary::ipc
