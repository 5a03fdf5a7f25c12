// Which files of a build are programs.
//
// Builds carry no file modes. On Windows every ".exe" of a build runs; here a
// file runs when its content says it is a program: an ELF image, or a script
// that names its interpreter on its first line ("#!"). Installing a build marks
// such files runnable, and launch targets and pickers count them as programs.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace platform {

// True when bytes, the first bytes of a file, begin an ELF image or a script
// with an interpreter line.
bool looksLikeProgram(std::string_view bytes);

// True when path names a regular file (a link is not followed) whose content
// begins as a program. A file that cannot be read is no program.
bool isProgramFile(const std::string& path);

// When the regular file open for reading as fd begins as a program, gives it the owner's
// execute bit, and the group's and others' where they may read it (so the
// umask that shaped its read bits shapes these too). Reads the first bytes
// at offset 0 without moving the file position. A file that is no program
// is left as it is. False, with the system's text in err, when the file
// cannot be read or its mode cannot be changed.
bool markIfProgram(int fd, std::string* err);

// The process's umask, read without changing it (umask(2) would set it for
// a moment, in which another thread could create a file); 022 when it cannot
// be read.
mode_t creationMask();

// Gives the regular file open as fd the mode a new file gets under mask (0666
// less it), then marks it as markIfProgram does. A build carries no modes, so
// an installed file keeps none of the file it was written into (another
// owner's write bits, a set-id bit). False, with the system's text in err,
// when the mode cannot be read or changed.
bool setInstalledMode(int fd, mode_t mask, std::string* err);

// The same for the file at path; a link is left as it is (its target is
// marked, if at all, as a file of its own).
bool markIfProgram(const std::string& path, std::string* err);

}  // namespace platform
