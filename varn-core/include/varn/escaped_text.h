// Text from outside (a manifest, a store's answer, a server's) as messages
// show it on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace varn {

// text with every byte below 0x20 and 0x7f written as a "\xNN" escape, so
// that a NUL, a line break or a terminal's control sequence inside it shows
// as text instead of acting. Every message that carries such text uses it.
std::string escapedText(std::string_view text);

}  // namespace varn
