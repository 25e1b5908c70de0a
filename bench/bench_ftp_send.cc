// Sending 200 photos to vsftpd on 127.0.0.1: the send job against curl uploading the same
// files over the same kind of connection.
//
//   bench_ftp_send [photos=200] [transformed=20] [rounds=5]
//
// The photos are generated 12-megapixel JPEGs (kept in the build tree between runs). Each
// run starts its own vsftpd and sends into a fresh remote folder per upload: the job byte
// for byte (no crop, no limit), then `curl -T "{a,b,...}"` with the same files, once plain
// and once with FTPS (explicit TLS, `--ssl-reqd`). Target: the job at most 1.1 × curl in
// both. Then the transformed path (limit 2048 and a watermark) over the first photos,
// reported per photo.
//
// Each kind of connection is timed in several rounds, the job and curl taking turns at
// going first, and the best time of each is compared: on a shared machine other work only
// ever adds time. Every upload's folder is removed once it is timed, so that the server's
// writes of one upload are not flushed to disk during the next.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <vips/vips8>

#include "delivery/ftp/send.h"
#include "photos.h"
#include "platform/process.h"
#include "platform/temp_dir.h"
#include "support/ftp_servers.h"

namespace fs = std::filesystem;
using namespace tessary;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

delivery::ftp::FtpSendJob job_for(int port, bool secure, const std::string& folder,
                                  const std::vector<std::string>& files) {
  delivery::ftp::FtpSendJob job;
  job.host = "127.0.0.1";
  job.port = port;
  job.username = testing::VsftpdServer::kUser;
  job.password = "bench";
  job.secure = secure;
  job.remote_path = folder;
  job.paths = files;
  return job;
}

// Seconds the job takes; -1 when a file failed.
double time_job(const delivery::ftp::FtpSendJob& job) {
  const auto start = std::chrono::steady_clock::now();
  const auto summary = delivery::ftp::run_ftp_send(job);
  const double s = seconds_since(start);
  if (summary.failure_count != 0) {
    for (const auto& o : summary.outcomes) {
      if (!o.ok) std::fprintf(stderr, "%s: %s\n", o.source_path.c_str(), o.error->c_str());
    }
    return -1;
  }
  return s;
}

struct CurlRun {
  double seconds = -1;  // -1 when curl failed
  // Transfers whose set-up took a second or more. curl (7.88) now and then reaches the
  // data connection's set-up with no socket to wait on and sits out a one-second poll of
  // its wake-up pair; on a busy machine that happens to most files. Such a run says more
  // about the machine than about FTP.
  int stalled = 0;
  double stalled_seconds = 0;  // the set-up time of those transfers
};

CurlRun time_curl(int port, bool secure, const std::string& folder,
                  const std::vector<std::string>& files, const fs::path& ca) {
  std::string set = "{";
  for (size_t i = 0; i < files.size(); ++i) set += (i ? "," : "") + files[i];
  set += "}";
  std::vector<std::string> argv{
      "curl", "-s", "-S", "--ftp-create-dirs",     "--user", "anonymous:bench",
      "-T",   set,  "-w", "%{time_pretransfer}\\n"};
  if (secure) {
    argv.insert(argv.end(), {"--ssl-reqd", "--cacert", ca.string()});
  }
  argv.push_back(fmt::format("ftp://127.0.0.1:{}/{}/", port, folder));
  const auto start = std::chrono::steady_clock::now();
  const auto r = platform::run_process(argv);
  CurlRun run;
  run.seconds = seconds_since(start);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "curl failed (%d): %s\n", r.exit_code, r.err.c_str());
    run.seconds = -1;
    return run;
  }
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const double setup = line.empty() ? 0 : std::strtod(line.c_str(), nullptr);
    if (setup >= 0.9) {
      ++run.stalled;
      run.stalled_seconds += setup;
    }
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  const int transformed_n = std::min(n, argc > 2 ? std::atoi(argv[2]) : 20);
  const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 5);
  std::fprintf(stderr, "making %d photos of 4000x3000...\n", n);
  const auto files = bench::make_photos(fs::path(TESSARY_BENCH_DATA_DIR) / fmt::format("ftp-{}", n),
                                        n, 4000, 3000);
  std::uintmax_t bytes = 0;
  for (const auto& f : files) bytes += fs::file_size(f);

  const fs::path scratch = platform::private_temp_dir();
  fs::create_directories(scratch / "ca");
  testing::TestCa ca(scratch / "ca");
  const testing::CertFiles cert = ca.issue("server", "IP:127.0.0.1,DNS:localhost");
  testing::TrustedCa trusted(ca.cert());

  std::printf("%d photos, %.1f MB\n", n, static_cast<double>(bytes) / 1e6);
  bool all_ok = true;
  for (bool secure : {false, true}) {
    const char* kind = secure ? "FTPS" : "FTP";
    const fs::path dir = scratch / (secure ? "ftps" : "ftp");
    fs::create_directories(dir);
    testing::VsftpdServer server(dir, secure ? &cert : nullptr);
    double best_ours = -1;
    CurlRun best_curl;
    bool failed = false;
    for (int round = 0; round < rounds && !failed; ++round) {
      const std::string job_folder = fmt::format("job-{}", round);
      const std::string curl_folder = fmt::format("curl-{}", round);
      const auto run_job = [&] {
        return time_job(job_for(server.port(), secure, "upload/" + job_folder, files));
      };
      const auto run_curl = [&] {
        return time_curl(server.port(), secure, "upload/" + curl_folder, files, ca.cert());
      };
      double ours = 0;
      CurlRun curl;
      if (round % 2 == 0) {
        ours = run_job();
        fs::remove_all(server.upload_dir() / job_folder);
        curl = run_curl();
      } else {
        curl = run_curl();
        fs::remove_all(server.upload_dir() / curl_folder);
        ours = run_job();
      }
      fs::remove_all(server.upload_dir() / job_folder);
      fs::remove_all(server.upload_dir() / curl_folder);
      if (ours < 0 || curl.seconds < 0) {
        failed = true;
        break;
      }
      std::printf("%s round %d: job %.2f s, curl %.2f s (%s first)", kind, round + 1, ours,
                  curl.seconds, round % 2 == 0 ? "job" : "curl");
      if (curl.stalled > 0) std::printf(", curl stalled on %d transfers", curl.stalled);
      std::printf("\n");
      best_ours = best_ours < 0 ? ours : std::min(best_ours, ours);
      if (best_curl.seconds < 0 || curl.seconds < best_curl.seconds) best_curl = curl;
    }
    if (failed) {
      all_ok = false;
      continue;
    }
    const double ratio = best_ours / best_curl.seconds;
    std::printf(
        "%s: job %.2f s (%.0f MB/s), curl %.2f s, best of %d: ratio %.3f (target <= 1.1) %s\n",
        kind, best_ours, static_cast<double>(bytes) / 1e6 / best_ours, best_curl.seconds, rounds,
        ratio, ratio <= 1.1 ? "ok" : "MISSED");
    if (best_curl.stalled > 0) {
      const double quiet = best_curl.seconds - best_curl.stalled_seconds;
      std::printf(
          "%s: curl's best run sat out its one-second poll on %d transfers (%.2f s): the "
          "ratio flatters the job; without those waits curl would take about %.2f s "
          "(ratio %.3f). Run again on a quieter machine.\n",
          kind, best_curl.stalled, best_curl.stalled_seconds, quiet, best_ours / quiet);
    }
    all_ok = all_ok && ratio <= 1.1;
  }

  if (transformed_n > 0) {
    const fs::path dir = scratch / "shaped";
    fs::create_directories(dir);
    const fs::path mark = scratch / "mark.png";
    (vips::VImage::black(400, 200, vips::VImage::option()->set("bands", 4)) +
     std::vector<double>{255, 255, 255, 160})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .write_to_file(mark.string().c_str());
    testing::VsftpdServer server(dir, nullptr);
    auto job = job_for(server.port(), false, "upload/shaped",
                       std::vector<std::string>(files.begin(), files.begin() + transformed_n));
    job.max_long_edge = 2048;
    job.jpeg_quality = 85;
    job.watermark_image_path = mark.string();
    job.watermark_opacity = 60;
    job.watermark_scale_pct = 20;
    const double s = time_job(job);
    if (s < 0) {
      all_ok = false;
    } else {
      std::printf("transformed (limit 2048, watermark): %.0f ms per photo over %d photos\n",
                  s * 1000 / transformed_n, transformed_n);
    }
  }
  fs::remove_all(scratch);
  return all_ok ? 0 : 1;
}
