// The program's own command line as other users see it in the process list.
#pragma once

#include <initializer_list>
#include <string_view>

namespace platform {

// Overwrites an argument of the program's own command line with as many
// '*' as it has characters, so that the process list no longer shows it.
// Call it once the argument is copied: the text in argv is changed.
void blankArgument(char* argument);

// Blanks the value that follows each of the named options in argv (the
// option itself stays visible).
void blankOptionValues(int argc, char** argv, std::initializer_list<std::string_view> options);

}  // namespace platform
