// Printing a token for a person: decoded, as a terminal QR code, or raw.
#pragma once

#include <functional>
#include <ostream>
#include <string_view>

#include "base/error.h"

namespace corvane::token {

struct PrintConfig {
  bool raw = false;
  bool decoded = false;
  bool qrcode = false;
  bool color = false;  // terminal colours in the decoded JSON (the caller's stdout is a terminal)
};

using PrintOption = std::function<void(PrintConfig&)>;

PrintOption PrintOptionRaw();
PrintOption PrintOptionDecoded();
PrintOption PrintOptionQRCode();

// Prints the selected forms in the order decoded, QR code, raw, an empty line between them.
// Colours follow whether the process's standard output is a terminal.
base::Status Fprint(std::ostream& out, std::string_view token, const std::vector<PrintOption>& opts);

// The QR code of text in half-block characters (level M, one-module quiet zone); an error when
// the text does not fit a QR code.
base::Result<std::string> RenderQRCode(std::string_view text);

}  // namespace corvane::token
