// choicebench: measures how well the colour-based subject picker names the right subject.
//
//   choicebench <eval.jsonl>
//
// Reads one labelled row per line (JSON), runs the picker on each, writes one CSV line per
// scored row to standard output and the totals at the end. Lines and rows that cannot be
// used are reported on standard error and skipped; the exit status is 0 once the file has
// been read, 2 for a usage error or an eval file that cannot be opened.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "eval_row.h"
#include "face/color_choice.h"
#include "lines.h"
#include "rgb_image.h"

namespace choicebench {
namespace {

constexpr const char* kUsage = "usage: choicebench <eval.jsonl>\n";

struct Counters {
  std::uint32_t total = 0, correct = 0, no_pick = 0, wrong = 0;
};

// Standard output is written through stdio; a failed write is ignored and the run goes on.
void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void err_line(const std::string& text) {
  const std::string line = "choicebench: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Scores one parsed row and writes its CSV line; false (with the message written) when the
// image cannot be decoded.
bool score_row(const EvalRow& row, Counters& counts) {
  std::vector<std::int64_t> sids;
  tessary::face::CategoryMap categories;
  tessary::face::KitClusterMap clusters;
  std::uint32_t with_clusters = 0;
  {
    RgbImage image;
    std::string error;
    if (!decode_rgb(row.image_path, image, error)) {
      err_line("cannot decode " + row.image_path + ": " + error);
      return false;
    }
    // Later entries replace earlier ones: a repeated sid takes its last category, and a
    // category takes the clusters of its last candidate, even an empty list.
    for (const EvalCandidate& c : row.candidates) {
      sids.push_back(c.sid);
      categories[c.sid] = c.category_id;
      clusters[c.category_id] = c.clusters;
      if (!c.clusters.empty()) ++with_clusters;
    }
    const auto& [x, y, w, h] = row.bbox_norm;
    const tessary::face::ColorPick pick = tessary::face::pick_subject_by_color(
        {image.pixels, image.width, image.height}, sids, categories, clusters, x, y, w, h);

    const bool correct = pick.subject_id && *pick.subject_id == row.ground_truth_sid;
    ++counts.total;
    if (!pick.subject_id) {
      ++counts.no_pick;
    } else if (correct) {
      ++counts.correct;
    } else {
      ++counts.wrong;
    }
    // Values are written as they are: a comma or quote in a label is not escaped.
    out(row.row_id + "," + row.image_path + "," + std::to_string(row.ground_truth_sid) + "," +
        (pick.subject_id ? std::to_string(*pick.subject_id) : std::string()) + "," +
        (correct ? "true" : "false") + "," + std::to_string(with_clusters) + "\n");
  }
  return true;
}

void summary(const Counters& c) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "\n# total=%u correct=%u no_pick=%u wrong=%u\n", c.total,
                c.correct, c.no_pick, c.wrong);
  out(buf);
  if (c.total == 0) return;
  const double picked = static_cast<double>(c.correct) + static_cast<double>(c.wrong);
  const double accuracy = static_cast<double>(c.correct) / c.total * 100.0;
  const double pick_rate = picked / c.total * 100.0;
  const double precision = picked == 0 ? 0.0 : static_cast<double>(c.correct) / picked * 100.0;
  // printf rounds the exact binary value half to even: 6.25 prints as 6.2.
  std::snprintf(buf, sizeof buf,
                "# accuracy=%.1f%%  pick_rate=%.1f%%  precision_when_picked=%.1f%%\n", accuracy,
                pick_rate, precision);
  out(buf);
}

int run(int argc, char** argv) {
  // The one argument is taken verbatim as the path: no option, help flag or "--" is
  // interpreted.
  CLI::App app{"", "choicebench"};
  app.set_help_flag();
  app.allow_extras();
  app.prefix_command();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError&) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::vector<std::string> args = app.remaining();
  if (args.size() != 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string& path = args[0];

  // A closed pipe on standard output is a failed write like any other, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err_line("cannot open " + path + ": " + std::strerror(errno));
    return 2;
  }
  std::string decoder_error;
  if (!start_image_decoder(argv[0], decoder_error)) {
    ::close(fd);
    err_line("cannot start the image decoder: " + decoder_error);
    return 2;
  }

  // Line-buffered even into a pipe, so CSV and standard error lines keep the rows' order.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  flockfile(stdout);
  out("row_id,image,gt_sid,predicted_sid,correct,n_cands_with_clusters\n");

  Counters counts;
  LineReader reader(fd);
  std::string line;
  for (std::uint64_t number = 0;; ++number) {
    int error = 0;
    const LineReader::Status status = reader.next(line, error);
    if (status == LineReader::Status::kEnd) break;
    if (status == LineReader::Status::kError) {
      // A failed read (a directory, an I/O error) would fail again at the same place:
      // report it once and end the file there.
      err_line("read error at line " + std::to_string(number) + ": " + std::strerror(error));
      break;
    }
    if (!valid_utf8(line)) {
      err_line("read error at line " + std::to_string(number) +
               ": stream did not contain valid UTF-8");
      continue;
    }
    const std::string_view text = trim_white_space(line);
    if (text.empty() || text.front() == '#') continue;
    EvalRow row;
    try {
      row = parse_eval_row(text);
    } catch (const ParseError& e) {
      err_line("parse error at line " + std::to_string(number) + ": " + e.what());
      continue;
    }
    score_row(row, counts);
  }
  ::close(fd);

  summary(counts);
  funlockfile(stdout);
  std::fflush(stdout);
  stop_image_decoder();
  return 0;
}

}  // namespace
}  // namespace choicebench

int main(int argc, char** argv) {
  return choicebench::run(argc, argv);
}
