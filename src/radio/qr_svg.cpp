// QR codes as SVG: the matrix from qrcodegen, the drawing ours.

#include <fmt/format.h>

#include <qrcodegen/qrcodegen.hpp>
#include <string>

#include "radio/radio.h"

namespace qv::radio {

std::string qr_svg(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  std::optional<QrCode> qr;
  try {
    const std::string owned(text);
    // Text with a NUL byte cannot go through the C-string segmenter; it is encoded as bytes.
    std::vector<QrSegment> segments =
        owned.find('\0') == std::string::npos
            ? QrSegment::makeSegments(owned.c_str())
            : std::vector<QrSegment>{QrSegment::makeBytes(std::vector<uint8_t>(owned.begin(), owned.end()))};
    qr.emplace(QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1,
                                      false));
  } catch (const std::exception&) {
    return {};  // does not fit into any QR code at level M
  }

  constexpr int QUIET = 4;
  const int modules = qr->getSize() + 2 * QUIET;
  const int px = std::max(1, (200 + modules - 1) / modules);
  const int size = modules * px;

  std::string path;
  for (int y = 0; y < qr->getSize(); ++y) {
    int x = 0;
    while (x < qr->getSize()) {
      if (!qr->getModule(x, y)) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < qr->getSize() && qr->getModule(x + run, y)) ++run;
      fmt::format_to(std::back_inserter(path), "M{},{}h{}v{}h-{}z", (x + QUIET) * px, (y + QUIET) * px, run * px, px,
                     run * px);
      x += run;
    }
  }
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#FAFAF7\"/>"
      "<path d=\"{1}\" fill=\"#121212\"/></svg>\n",
      size, path);
}

}  // namespace qv::radio
