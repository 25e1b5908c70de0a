// The pairing code a phone scans: the payload {"host","name","port","token","v"} (compact
// JSON) and its QR code (level M, smallest version, 4-module quiet zone) as an SVG document
// of whole-pixel squares, at least 220 pixels wide.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessary::sync {

struct PairingCode {
  std::string svg;
  std::string payload;
};

// The address the system would send from to reach the internet, in dotted decimal; found
// through the routing table with an unconnected-in-practice UDP socket (nothing is sent).
// "127.0.0.1" when there is no route.
std::string lan_ip();

// The same probe towards another IPv4 address (tests).
std::string lan_ip_towards(const std::string& probe_address);

std::string pairing_payload(const std::string& host, const std::string& name, uint16_t port,
                            const std::string& token);

// The QR code of `data` as SVG text; throws tessary::Error("data too long") when it does
// not fit a version-40 symbol at level M.
std::string qr_svg(std::string_view data);

// The code for this computer, the server's port and the stored (or newly minted) token.
PairingCode pairing_qr();

}  // namespace tessary::sync
