// Manifest text read straight into the typed manifest, with no tree of JSON
// values in between: a manifest then costs in memory about what its text
// does, and a list is sized once, by counting its entries before it is read.
#pragma once

#include <string>
#include <string_view>

#include "varn/manifest.h"

namespace varn {

// What one reading found besides the typed manifest.
struct ManifestReading {
  // "schema" as a whole number (0 when absent or not one), "channel" when it
  // is text, and the other members as parseManifest describes them.
  Manifest manifest;
  bool isObject = false;
  // The first reason the document is no manifest ("malformed manifest: ..."
  // in the order parseManifest gives), "" when there is none.
  std::string malformed;
};

// Reads JSON text as the engine's JSON reader accepts it (comments, a
// trailing comma, a byte order mark, anything after the top value, the last
// of repeated members), at most 1000 values deep. False on text that is no
// JSON: err is "manifest parse error: " + "* Line <l>, Column <c>\n  <what>\n".
bool readManifestText(std::string_view text, ManifestReading& out, std::string* err);

}  // namespace varn
