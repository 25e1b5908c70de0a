// Sending 200 photos to vsftpd on 127.0.0.1: the send job against curl uploading the same
// files over the same kind of connection.
//
//   bench_ftp_send [photos=200] [transformed=20]
//
// The photos are generated 12-megapixel JPEGs (kept in the build tree between runs). Each
// run starts its own vsftpd and sends into a fresh remote folder per upload: the job byte
// for byte (no crop, no limit), then `curl -T "{a,b,...}"` with the same files, once plain
// and once with FTPS (explicit TLS, `--ssl-reqd`). Target: the job at most 1.1 × curl in
// both. Then the transformed path (limit 2048 and a watermark) over the first photos,
// reported per photo.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

double time_curl(int port, bool secure, const std::string& folder,
                 const std::vector<std::string>& files, const fs::path& ca) {
  std::string set = "{";
  for (size_t i = 0; i < files.size(); ++i) set += (i ? "," : "") + files[i];
  set += "}";
  std::vector<std::string> argv{
      "curl", "-s", "-S", "--ftp-create-dirs", "--user", "anonymous:bench", "-T", set};
  if (secure) {
    argv.insert(argv.end(), {"--ssl-reqd", "--cacert", ca.string()});
  }
  argv.push_back(fmt::format("ftp://127.0.0.1:{}/{}/", port, folder));
  const auto start = std::chrono::steady_clock::now();
  const auto r = platform::run_process(argv);
  const double s = seconds_since(start);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "curl failed (%d): %s\n", r.exit_code, r.err.c_str());
    return -1;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  const int transformed_n = std::min(n, argc > 2 ? std::atoi(argv[2]) : 20);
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
    const fs::path dir = scratch / (secure ? "ftps" : "ftp");
    fs::create_directories(dir);
    testing::VsftpdServer server(dir, secure ? &cert : nullptr);
    const double ours = time_job(job_for(server.port(), secure, "upload/job", files));
    const double curl = time_curl(server.port(), secure, "upload/curl", files, ca.cert());
    if (ours < 0 || curl < 0) {
      all_ok = false;
      continue;
    }
    const double ratio = ours / curl;
    std::printf("%s: job %.2f s (%.0f MB/s), curl %.2f s: ratio %.3f (target <= 1.1) %s\n",
                secure ? "FTPS" : "FTP", ours, static_cast<double>(bytes) / 1e6 / ours, curl, ratio,
                ratio <= 1.1 ? "ok" : "MISSED");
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
