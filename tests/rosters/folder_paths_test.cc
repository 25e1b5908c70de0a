// The lexical parent rule shared by the two folder walks: a pure function of the text, with
// every example the walks rely on and the odd spellings a caller can send.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "rosters/folder_paths.h"

namespace tessary::rosters {
namespace {

constexpr std::nullopt_t kNone = std::nullopt;

TEST(LexicalParent, ExamplesAndOddSpellings) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> parent;
  } cases[] = {
      {"/a/b/c", "/a/b"},
      {"/a/b/", "/a"},  // a trailing separator is skipped, not a component
      {"/a//b", "/a"},
      {"/a/./b", "/a"},
      {"/a//b/c", "/a//b"},  // a repeated separator inside the parent stays
      {"/a", "/"},
      {"/", kNone},
      {"a/b", "a"},
      {"a", ""},
      {"./a", "."},         // a leading dot of a relative path is a component
      {"/a/b/..", "/a/b"},  // ".." is never resolved
      {"/Volumes/Card/Games/Game 1", "/Volumes/Card/Games"},
      {"", kNone},
      {"//", kNone},
      {".", ""},
      {"a//b/", "a"},
      {"/./a", "/"},  // in an absolute path every "." is skipped
      {"/.", kNone},
      {"./.", ""},
      {"//a", "/"},
      {"a/./b/", "a"},
      {"../x", ".."},
      {"/a/.b", "/a"},  // a name that starts with a dot is an ordinary component
  };
  for (const auto& c : cases) {
    const auto got = lexical_parent(c.path);
    EXPECT_EQ(got, c.parent) << '"' << c.path << '"';
    if (got) {
      EXPECT_EQ(got->data(), c.path.data()) << "the parent is a prefix of " << c.path;
    }
  }
}

TEST(LexicalParent, ChainsEndAtTheRootOrTheFirstComponent) {
  auto chain = [](std::string_view path) {
    std::vector<std::string> out;
    for (auto p = lexical_parent(path); p; p = lexical_parent(*p)) out.emplace_back(*p);
    return out;
  };
  using Chain = std::vector<std::string>;
  EXPECT_EQ(chain("/Volumes/Card/Season/Game one"),
            (Chain{"/Volumes/Card/Season", "/Volumes/Card", "/Volumes", "/"}));
  EXPECT_EQ(chain("x/y"), (Chain{"x", ""}));
  EXPECT_EQ(chain("./a"), (Chain{".", ""}));
}

TEST(SameComponents, IgnoresSkippedPiecesOnly) {
  struct Case {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"/a//b/", "/a/b", true},  {"/a/./b", "/a/b", true}, {"./a", "./a/", true},
      {"/", "//", true},         {"", "", true},           {"a/b", "/a/b", false},
      {"/a/b", "/a/b/c", false}, {"/a/..", "/", false},    {"/A", "/a", false},
      {"./a", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_components(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_components(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(LexicalParent, DeepPathsWalkWithoutRecursion) {
  std::string path;
  for (int i = 0; i < 100000; ++i) path += "/d";
  std::size_t steps = 0;
  for (auto p = lexical_parent(path); p; p = lexical_parent(*p)) ++steps;
  EXPECT_EQ(steps, 100000u);  // 99,999 folders and the root
}

}  // namespace
}  // namespace tessary::rosters
