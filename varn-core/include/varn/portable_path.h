// The rule that keeps a build's paths portable: what a build published here
// may name, since it is installed on Windows machines too. The server
// refuses an upload under any other path, and a client refuses a whole-file
// manifest that lists one.
#pragma once

#include <string_view>

namespace varn {

// Well-formed UTF-8 without overlong forms, surrogates or values beyond U+10FFFF.
bool isWellFormedUtf8(std::string_view text);

// A Windows device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, in any case),
// also with an extension after it ("con.txt").
bool isReservedDeviceName(std::string_view text);

// A relative path that every system can install: 1 to 1024 bytes of
// well-formed UTF-8, at most 32 "/"-separated parts, none empty, "." or
// "..", none that begins or ends with a blank or ends with ".", none that
// is a device name, and no backslash, control character or any of
// "*:<>?| (so neither a drive nor a stream name).
bool isPortablePath(std::string_view text);

}  // namespace varn
