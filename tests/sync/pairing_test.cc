// The pairing code, read back with a real QR reader (rsvg-convert, then zbarimg).
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "core/error.h"
#include "platform/process.h"
#include "sync/pairing.h"
#include "sync_fixture.h"

namespace tessary::testing {
namespace {

// What a standard reader makes of the SVG: rasterised, then decoded as raw bytes.
std::string scan(const std::string& svg, const TempDir& dir) {
  std::ofstream(dir / "code.svg", std::ios::binary) << svg;
  auto png = platform::run_process(
      {"rsvg-convert", "-o", (dir / "code.png").string(), (dir / "code.svg").string()});
  EXPECT_EQ(png.exit_code, 0) << png.out << png.err;
  auto read = platform::run_process(
      {"zbarimg", "--quiet", "--raw", "-Sbinary", (dir / "code.png").string()});
  EXPECT_EQ(read.exit_code, 0) << read.err;
  // zbarimg ends its output with a line break of its own.
  if (read.out.ends_with('\n')) read.out.pop_back();
  return read.out;
}

struct Svg {
  int width = 0;
  int module = 0;
  std::string first_square;
};

// Checks the whole text against the fixed form, square by square.
Svg parse_svg(const std::string& svg) {
  Svg out;
  size_t at = svg.find("width=\"");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no width: " << svg.substr(0, 300);
    return out;
  }
  int w = std::stoi(svg.substr(at + 7));
  std::string head = fmt::format(
      R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" )"
      R"(version="1.1" width="{0}" height="{0}" viewBox="0 0 {0} {0}" )"
      R"(shape-rendering="crispEdges"><rect x="0" y="0" width="{0}" height="{0}" )"
      R"(fill="#fff"/><path fill="#000" d=")",
      w);
  const std::string tail = R"("/></svg>)";
  if (!svg.starts_with(head) || !svg.ends_with(tail)) {
    ADD_FAILURE() << "unexpected SVG text: " << svg.substr(0, 400);
    return out;
  }
  std::string d = svg.substr(head.size(), svg.size() - head.size() - tail.size());
  size_t pos = 0;
  int count = 0;
  while (pos < d.size()) {
    int x, y, s1, s2, x2, y2, used = 0;
    if (std::sscanf(d.c_str() + pos, "M%d %dh%dv%dH%dV%d%n", &x, &y, &s1, &s2, &x2, &y2, &used) !=
            6 ||
        s1 != s2 || x != x2 || y != y2 || x % s1 != 0 || y % s1 != 0) {
      ADD_FAILURE() << "bad square at " << pos << ": " << d.substr(pos, 40);
      return out;
    }
    std::string square = d.substr(pos, static_cast<size_t>(used));
    if (square != fmt::format("M{0} {1}h{2}v{2}H{0}V{1}", x, y, s1)) {
      ADD_FAILURE() << "not in the plain form: " << square;
      return out;
    }
    if (count++ == 0) {
      out.first_square = square;
      out.module = s1;
    } else if (s1 != out.module) {
      ADD_FAILURE() << "squares of different sizes";
    }
    pos += static_cast<size_t>(used);
  }
  out.width = w;
  return out;
}

TEST(PairingCode, PayloadKeepsKeyOrderAndNumbers) {
  EXPECT_EQ(sync::pairing_payload("192.168.1.20", "Eve's \"Mac\"\n", 48152, "ab"),
            R"({"host":"192.168.1.20","name":"Eve's \"Mac\"\n","port":48152,"token":"ab","v":1})");
  EXPECT_EQ(sync::pairing_payload("127.0.0.1", "Café", 48152, "t"),
            R"({"host":"127.0.0.1","name":"Café","port":48152,"token":"t","v":1})");
}

TEST(PairingCode, StandardReaderReturnsThePayloadBytes) {
  TempDir dir;
  const std::string token(64, 'e');
  for (std::string name : {"Studio", "Eve's \"Mac\" \\ Pro", "Müller – カメラ 📷"}) {
    std::string payload = sync::pairing_payload("192.168.178.41", name, 48152, token);
    std::string svg = sync::qr_svg(payload);
    EXPECT_EQ(scan(svg, dir), payload) << name;
    EXPECT_EQ(sync::qr_svg(payload), svg);          // the same input gives the same text
    EXPECT_EQ(svg.find(token), std::string::npos);  // only numbers in the drawing
  }
}

TEST(PairingCode, SymbolSizesFollowTheVersion) {
  TempDir dir;
  // Byte-mode capacities at level M: version 1 holds 14 bytes, 5 holds 84, 7 holds 122,
  // 8 holds 152, 10 holds 213 and 40 holds 2331.
  struct Case {
    size_t bytes;
    int width, module;
  };
  const std::vector<Case> cases = {{14, 232, 8},  {84, 225, 5},  {122, 265, 5},
                                   {152, 228, 4}, {213, 260, 4}, {2331, 370, 2}};
  for (const auto& c : cases) {
    std::string data(c.bytes, 'q');
    Svg svg = parse_svg(sync::qr_svg(data));
    EXPECT_EQ(svg.width, c.width) << c.bytes;
    EXPECT_EQ(svg.module, c.module) << c.bytes;
    // The top-left module is dark and drawn first, at the quiet zone's edge.
    EXPECT_EQ(svg.first_square, fmt::format("M{0} {0}h{1}v{1}H{0}V{0}", 4 * c.module, c.module));
    if (c.bytes < 2000) {
      EXPECT_EQ(scan(sync::qr_svg(data), dir), data) << c.bytes;
    }
  }
  EXPECT_EQ(parse_svg(sync::qr_svg(std::string(15, 'q'))).width, 231);  // version 2
  try {
    sync::qr_svg(std::string(2332, 'q'));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "data too long");
  }
}

TEST(PairingCode, TypicalPayloadIsAVersion8Code) {
  std::string payload =
      sync::pairing_payload("192.168.1.20", "Studio-MacBook-Pro", 48152, std::string(64, 'a'));
  Svg svg = parse_svg(sync::qr_svg(payload));
  EXPECT_EQ(svg.width, 228);
  EXPECT_EQ(svg.first_square, "M16 16h4v4H16V16");
}

TEST(LanIp, FindsAnAddressOrFallsBackToLoopback) {
  std::string ip = sync::lan_ip();
  EXPECT_TRUE(std::regex_match(ip, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << ip;
  EXPECT_EQ(sync::lan_ip_towards("not an address"), "127.0.0.1");
  // In a network namespace of its own a thread has only a loopback that is down: no route.
  std::string isolated;
  std::string why;
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      why = std::strerror(errno);
      return;
    }
    isolated = sync::lan_ip();
  }).join();
  if (!why.empty()) GTEST_SKIP() << "no network namespace: " << why;
  EXPECT_EQ(isolated, "127.0.0.1");
}

}  // namespace
}  // namespace tessary::testing
