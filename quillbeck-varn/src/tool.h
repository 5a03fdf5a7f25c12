// Shared pieces of quillbeck-varn: the usage text, file helpers, option
// scanning, opening the bucket, and the verb handlers.
//
// Every verb handler takes the argument list starting at the verb (element 0
// is the verb itself) and returns the process exit code:
//   0 success, 1 a failed operation of the engine or the store,
//   2 usage, settings and local file errors.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "varn/s3.h"
#include "varn/storage.h"

namespace tool {

// Writes the usage text to standard error and returns 2.
int printVarnUsage();

using Args = std::vector<std::string>;

// Writes the usage text to standard output and returns 0: the answer to
// --help and -h.
int printVarnHelp();

// True when the program's arguments (the program name first) ask for the
// usage: "--help" or "-h" as the verb, or as the first word after it.
bool asksForHelp(const Args& args);

// Opens a regular file for reading without ever waiting (a FIFO given as a
// file would wait for a writer); -1 for anything else, or when it cannot be
// opened.
int openRegularFile(const std::string& path);

// Reads a whole file of at most maxBytes bytes; false when it cannot be
// opened or read, is no regular file, or holds more (out unchanged).
bool readWholeFile(const std::string& path, std::string& out, std::uint64_t maxBytes);

// The most a key file may hold: a key is a few dozen characters.
constexpr std::uint64_t kMaxKeyFileBytes = 16 << 10;

// Makes a file that does not exist yet (a key: replacing one would make
// everything sealed or signed with it unusable). The file appears whole or
// not at all; an existing file, even one made at the same moment by another
// program, is never replaced (a folder at path counts as failed).
enum class NewFile { written, exists, failed };
NewFile writeNewFile(const std::string& path, std::string_view bytes, bool ownerOnly);

// Reports a key file that writeNewFile did not make; returns 2.
int reportKeyFileNotMade(const std::string& file, NewFile made);

// Writes an output the user named (a fetched object, a manifest): an
// existing file is replaced only once the new one is complete, so a failed
// write keeps it as it was; a device or a pipe is written through. False
// with the system's reason ("File too large").
bool writeOutputFile(const std::string& path, const std::string& bytes, std::string* reason);

// Writes out the report a verb has printed on standard output so far, for a
// verb whose work is done whatever becomes of its report (a push: the build
// is in the bucket). False with the system's reason ("No space left on
// device") when standard output cannot take it; standard output then goes
// nowhere, so that the caller tells of it once, in its own words, and the
// exit code stays the verb's.
bool writeReportNow(std::string* reason);

// Reads a key given as text or as the path of a file holding it, and strips
// blanks, tabs, carriage returns and line feeds from both ends. False when
// the setting names something that exists but cannot be read as a file (a
// folder, an unreadable file, one larger than kMaxKeyFileBytes); when it
// names a file that holds nothing but blanks (an empty key file is a key
// that went missing, never a choice to sign or check nothing); or when it
// names no file but holds a "/" or a "." (no key does). why then says what
// follows the name, when anything does ("No such file or directory", "it
// holds no key"), and the caller reports "cannot read" (see
// reportUnreadableKey).
bool keyTextOrFile(const std::string& setting, std::string& key, std::string* why = nullptr);

// Tells that the key setting could not be read, and why when why is not
// empty; returns 2.
int reportUnreadableKey(const std::string& setting, const std::string& why);

// One line of progress on standard error, drawn again in place: how much of
// the bytes is done (percent, and MiB of MiB), what else the verb tells, and
// the time left once it can be guessed.
class ProgressLine {
 public:
  ProgressLine();
  // Draws the line; at most a few times a second, except for the last.
  void show(std::uint64_t done, std::uint64_t total, const std::string& more);
  // Blanks what was drawn, if anything.
  void clear();

 private:
  double startSeconds_;
  double drawnSeconds_ = -1;
  std::size_t widest_ = 0;
};

// Value of an environment variable; unset and empty are the same.
std::string envText(const char* name);

// Reads a number of seconds written as decimal digits only, from least to
// most. Otherwise prints "<verb>: <option> takes whole seconds, not '<text>'"
// (or the range it takes) and returns false: the caller exits with 2.
bool readSecondsOption(const std::string& verb, const std::string& option, const std::string& text,
                       std::int64_t least, std::int64_t most, std::int64_t& seconds);

// Arguments of a verb sorted into options and positional arguments. An option
// that takes a value consumes the next argument only when one follows (else
// the option word itself is positional); flags consume nothing; the last
// occurrence of an option wins. "--option=value" for one of the verb's
// options lands in refused.
struct ScannedArgs {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::vector<std::string> positional;
  // "--option=value" for an option of the verb: refused with the usage text
  std::vector<std::string> refused;

  bool has(const std::string& option) const { return values.count(option) != 0; }
  bool flag(const std::string& name) const { return flags.count(name) != 0; }
  std::string value(const std::string& option, const std::string& fallback) const;
};
ScannedArgs scanArgs(const std::vector<std::string>& args, const std::set<std::string>& valued,
                     const std::set<std::string>& flagNames);

// Reads the bucket settings from the environment and opens the store with
// the options of this run (sealed with its store key when one was given). On
// missing settings prints "config: ..." and returns 2; otherwise returns 0.
// config receives the settings when given.
int openStore(const varn::StoreOptions& options, std::unique_ptr<varn::StorageProvider>& store,
              varn::S3Config* config = nullptr);

// Verb handlers; those that reach a store are handed the store options of
// the run.
int chunkCmd(const Args& args);
int cryptKeygenCmd(const Args& args);
int storageCmd(const Args& args, const varn::StoreOptions& options);
int presignCmd(const Args& args);
int keygenCmd(const Args& args);
int pushCmd(const Args& args, const varn::StoreOptions& options);
int syncCmd(const Args& args, const varn::StoreOptions& options);
int verifyCmd(const Args& args, const varn::StoreOptions& options);
int signSyncCmd(const Args& args, const varn::StoreOptions& options);
int channelCmd(const Args& args, const varn::StoreOptions& options);
int gcCmd(const Args& args, const varn::StoreOptions& options);

}  // namespace tool
