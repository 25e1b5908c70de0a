/*
 * Finds the computer's LAN address, builds the pairing payload as compact JSON and draws it as a
 * QR code in SVG; pairing_qr joins these with the token, the device name and the server's port.
 * The address probe only lets the kernel pick a route, and every failure of it falls back to the
 * loopback address.
 */
#include "sync/pairing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qrcodegen.hpp>

#include "core/error.h"
#include "sync/device_name.h"
#include "sync/protocol.h"
#include "sync/server.h"

namespace tessary::sync {
namespace {

// Any routable public address serves; no datagram is ever sent to it.
constexpr const char* kProbeAddress = "1.1.1.1";
constexpr const char* kLoopback = "127.0.0.1";
constexpr int kQuietZone = 4;
constexpr int kMinWidth = 220;

}  // namespace

std::string lan_ip_towards(const std::string& probe_address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kLoopback;
  // The closer shuts the socket on every return below, the loopback fallbacks included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return kLoopback;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(80);
  if (::inet_pton(AF_INET, probe_address.c_str(), &peer.sin_addr) != 1) return kLoopback;
  int rc;
  // Connecting a UDP socket sends nothing; it makes the kernel choose a route, and so the local
  // address that getsockname reports next.
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return kLoopback;
  sockaddr_in name{};
  socklen_t len = sizeof name;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &len) != 0) return kLoopback;
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &name.sin_addr, text, sizeof text) == nullptr) return kLoopback;
  return text;
}

std::string lan_ip() {
  return lan_ip_towards(kProbeAddress);
}

std::string pairing_payload(const std::string& host, const std::string& name, uint16_t port,
                            const std::string& token) {
  // ordered_json keeps the keys in the order written, so the payload reads host, name, port,
  // token, v.
  return compact(nlohmann::ordered_json{
      {"host", host}, {"name", name}, {"port", port}, {"token", token}, {"v", 1}});
}

std::string qr_svg(std::string_view data) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  std::vector<std::uint8_t> bytes(data.begin(), data.end());
  std::vector<QrSegment> segments{QrSegment::makeBytes(bytes)};
  // Level M exactly: the library would otherwise raise the level when the version has room.
  std::optional<QrCode> code;
  try {
    // Versions 1 to 40 are tried from the smallest, -1 lets the library pick the mask, and false
    // keeps it from raising the error level.
    code.emplace(QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, 1, 40, -1, false));
  } catch (const qrcodegen::data_too_long&) {
    throw Error("data too long");
  }
  const int n = code->getSize();
  const int span = n + 2 * kQuietZone;
  // Pixels per module, rounded up so the image is at least 220 wide: a 21-module symbol spans 29
  // with its quiet zones, s = 248 / 29 = 8, and the image is 232 pixels wide.
  const int s = (kMinWidth + span - 1) / span;
  const int w = s * span;
  std::string out = fmt::format(
      R"(<?xml version="1.0" standalone="yes"?>)"
      R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="{0}" height="{0}" )"
      R"(viewBox="0 0 {0} {0}" shape-rendering="crispEdges">)"
      R"(<rect x="0" y="0" width="{0}" height="{0}" fill="#fff"/><path fill="#000" d=")",
      w);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      if (!code->getModule(c, r)) continue;
      int x = s * (c + kQuietZone), y = s * (r + kQuietZone);
      // Each dark module is one closed square: move to its corner, go right s and down s, then
      // back along absolute H and V.
      fmt::format_to(std::back_inserter(out), "M{} {}h{}v{}H{}V{}", x, y, s, s, x, y);
    }
  }
  out += R"("/></svg>)";
  return out;
}

PairingCode pairing_qr() {
  std::string token = pairing_token();
  std::string payload = pairing_payload(lan_ip(), device_name(), sync_port(), token);
  return PairingCode{qr_svg(payload), payload};
}

}  // namespace tessary::sync
