// qr_code.h: the pairing link as a QR code in the terminal.
//
// The text is encoded at error-correction level H in the smallest version that holds it,
// with the standard quiet zone of four light modules. Two module rows make one line of
// text: light is drawn ("█", "▀", "▄") and dark left blank, so the code reads on a dark
// terminal. The lines are framed by a rounded box and set between empty lines.
//
//   printQRCode(pairingLink(pairingPage(), e2e->PublicKeyBase64()));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/platform/error.h"

namespace vantle::gateway {

// QRMatrix: the modules, quiet zone included; true is dark.
using QRMatrix = std::vector<std::vector<bool>>;

// qrMatrix: the symbol of `text` (level H, smallest version), quiet zone included.
Result<QRMatrix> qrMatrix(std::string_view text);

// renderQR: the matrix as lines of half-block characters, each ending with "\n".
std::string renderQR(const QRMatrix& m);

// framedQRCode: what printQRCode prints: an empty line, the framed rendering, an empty
// line; or "Could not generate QR code: <error>\n".
std::string framedQRCode(std::string_view text);

// printQRCode: writes framedQRCode(text) to standard output.
void printQRCode(std::string_view text);

}  // namespace vantle::gateway
