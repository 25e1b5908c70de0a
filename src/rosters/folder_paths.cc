/*
 * Splits a folder path into components by scanning its text without copying it. PathPieces reads
 * components backward or forward and decides which pieces count. lexical_parent takes two backward
 * steps to find where the parent ends, and same_components walks both paths forward in step.
 */
#include "rosters/folder_paths.h"

#include <cstddef>

namespace tessary::rosters {
namespace {

// One path's pieces, read from either end without copying.
class PathPieces {
 public:
  explicit PathPieces(std::string_view path)
      : path_(path), start_(!path.empty() && path.front() == '/' ? 1 : 0) {}

  bool absolute() const { return start_ == 1; }

  // The last component that ends at or before `end` (exclusive), as [begin, end).
  struct Span {
    std::size_t begin;
    std::size_t end;
  };
  std::optional<Span> last_before(std::size_t end) const {
    while (end > start_) {
      const std::size_t slash = path_.rfind('/', end - 1);
      const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
      if (is_component(begin, end)) return Span{begin, end};
      if (begin <= start_) break;
      // For "/a//b/" with end 6, the piece after the slash at 5 is empty, so end moves to 5, and
      // the next piece back, "b", gives {4, 5}.
      end = begin - 1;  // before the separator
    }
    return std::nullopt;
  }

  // The first component that begins at or after `begin`.
  std::optional<Span> first_from(std::size_t begin) const {
    begin = begin < start_ ? start_ : begin;
    while (begin < path_.size()) {
      std::size_t end = path_.find('/', begin);
      if (end == std::string_view::npos) end = path_.size();
      if (is_component(begin, end)) return Span{begin, end};
      begin = end + 1;
    }
    return std::nullopt;
  }

  std::string_view text(Span s) const { return path_.substr(s.begin, s.end - s.begin); }

 private:
  bool is_component(std::size_t begin, std::size_t end) const {
    if (begin == end) return false;
    if (end - begin == 1 && path_[begin] == '.') return !absolute() && begin == 0;
    return true;
  }

  std::string_view path_;
  std::size_t start_;
};

}  // namespace

std::optional<std::string_view> lexical_parent(std::string_view path) {
  const PathPieces pieces(path);
  const auto last = pieces.last_before(path.size());
  if (!last) return std::nullopt;
  const std::size_t root_end = pieces.absolute() ? 1 : 0;
  // A last component that starts right after the root, or at the start of a relative path, has no
  // component before it, so the parent is the root or the empty text.
  if (last->begin > root_end) {
    if (const auto before = pieces.last_before(last->begin - 1)) {
      return path.substr(0, before->end);
    }
  }
  return path.substr(0, root_end);
}

bool same_components(std::string_view a, std::string_view b) {
  const PathPieces pa(a);
  const PathPieces pb(b);
  if (pa.absolute() != pb.absolute()) return false;
  auto ca = pa.first_from(0);
  auto cb = pb.first_from(0);
  while (ca && cb) {
    if (pa.text(*ca) != pb.text(*cb)) return false;
    ca = pa.first_from(ca->end + 1);
    cb = pb.first_from(cb->end + 1);
  }
  // Both paths must run out of components together, so "/a/b" and "/a/b/c" differ.
  return !ca && !cb;
}

}  // namespace tessary::rosters
