// File helpers, option scanning and store opening shared by every verb.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/whole_file.h"
#include "tool.h"
#include "varn/escaped_text.h"
#include "varn/fileio.h"

namespace tool {

namespace {

// Gives the verbs their shared groundwork: checked reading and writing of files, key settings, a
// progress line, option scanning and opening the store. A key setting goes through keyTextOrFile,
// which tries it as a file by way of readWholeFile and openRegularFile, and otherwise takes the
// text itself as the key. Output has two paths: writeNewFile keeps whatever already has the name,
// while writeOutputFile replaces a file or writes through a device. Helpers that report a usage,
// key or configuration error return 2, which a verb can pass on as its exit code. ProgressLine
// keeps its timing and widest line between calls, so that each drawing covers the one before.
std::string stripKeyText(const std::string& text) {
  const char* blanks = " \t\r\n";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// One text for a mistaken call and for help that was asked for: the first goes to standard error
// with code 2, the second to standard output with code 0.
const char* const kUsage =
    "quillbeck-varn - Varn build distribution\n"
    "usage:\n"
    "  quillbeck-varn version\n"
    "  quillbeck-varn storage put  <key> <file>\n"
    "  quillbeck-varn storage get  <key> <file>\n"
    "  quillbeck-varn storage head <key>\n"
    "  quillbeck-varn storage remove <key>\n"
    "  quillbeck-varn chunk   <path> [manifest-out.json]\n"
    "  quillbeck-varn push    <dir> <channel> [--force] [--reupload] [--sign <priv.key|hex> | "
    "--drop-signature] [--register <quillbeckd-url> --register-token <tok>]\n"
    "                 (a channel that holds another build takes a new one only with --force)\n"
    "  quillbeck-varn sync    <channel> <dest-dir> [--dry-run] [--wait <sec>] [--base <dir>] "
    "[--verify ...] [--manifest-url <url>] [--descriptor <file>] [--descriptor-url <url> "
    "[--token <tok>]]\n"
    "  quillbeck-varn verify  <channel> <dest-dir> [--quick] [--repair] [--verbose] "
    "[--manifest-url <url>] [--descriptor <file>] [--descriptor-url <url> [--token <tok>]] "
    "[--verify <pk>]\n"
    "  quillbeck-varn keygen  <name>            (writes <name>.key + <name>.pub)\n"
    "  quillbeck-varn channel delete <channel>  (remove the channel manifest; run gc after)\n"
    "  quillbeck-varn gc      [--delete]        (dry run unless --delete)\n"
    "  quillbeck-varn presign <key> [--ttl N]   (presigned GET URL, default 300s)\n"
    "  quillbeck-varn sign-sync <channel> [--ttl N]  (emit a presigned sync descriptor JSON)\n"
    "  quillbeck-varn crypt-keygen <file>       (write a fresh 32-byte encryption key, hex)\n"
    "\n"
    "storage config from env: VARN_S3_ENDPOINT VARN_S3_REGION VARN_S3_BUCKET\n"
    "                         VARN_S3_KEY VARN_S3_SECRET\n"
    "encrypted store (backups): --crypt <key-file|hex> on any verb, or VARN_CRYPT_KEY.\n"
    "  Objects are sealed client-side and chunk names keyed; not usable with\n"
    "  presigned-URL modes (--manifest-url / --descriptor*).\n"
    "\n"
    "secrets: prefer key files or the environment (VARN_SIGN_KEY, VARN_CRYPT_KEY,\n"
    "  VARN_REGISTER_TOKEN, QUILLBECK_TOKEN) to keys and tokens typed on the command\n"
    "  line, which other users of the machine can read in its process list.\n"
    "\n"
    "signatures: sync and verify check the manifest's signature only when given\n"
    "  --verify <key.pub> (or VARN_VERIFY_KEY). A push without --sign over a signed\n"
    "  channel is refused, also with --force; --drop-signature publishes it unsigned\n"
    "  and removes the old signature. --sign over the build a channel holds already\n"
    "  signs it.\n"
    "\n"
    "gc keeps the chunks of pushes under way, and chunks that no manifest uses\n"
    "  yet while they are younger than --grace <sec> (default 3600).\n"
    "\n"
    "damaged chunks: a sync that finds a chunk object in the bucket damaged names it;\n"
    "  push --reupload uploads every chunk of the build again, over what the bucket holds.\n";

}  // namespace

int printVarnUsage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int printVarnHelp() {
  std::fputs(kUsage, stdout);
  return 0;
}

// Looks only at the two words after the program name: "push --help" is a request for help, "push
// dir --help" is not.
bool asksForHelp(const Args& args) {
  auto isHelp = [](const std::string& a) { return a == "--help" || a == "-h"; };
  return (args.size() >= 2 && isHelp(args[1])) || (args.size() >= 3 && isHelp(args[2]));
}

// Returns a descriptor the caller must close, or -1. The type is checked on the open descriptor,
// not on the path, so the file checked is the file read. O_NONBLOCK serves only the opening and is
// cleared before the descriptor is handed out.
int openRegularFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Changes out only on success. maxBytes must be below the largest 64-bit value, because one is
// added to it.
bool readWholeFile(const std::string& path, std::string& out, std::uint64_t maxBytes) {
  // Opening without blocking: a FIFO would otherwise wait for a writer for
  // ever. Only a regular file is read, and only when it says it holds no
  // more than the bound; a pipe, a device or a folder is refused unread.
  const int fd = openRegularFile(path);
  if (fd < 0) return false;
  struct stat st {};
  std::string bytes;
  // The file may grow after fstat, so the read limit is one above the bound: with maxBytes 100,
  // content of 100 bytes is kept and 101 bytes are refused below.
  const bool read = ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) <= maxBytes &&
                    varn::readWholeFd(fd, bytes, maxBytes + 1);
  ::close(fd);
  if (!read) return false;
  if (bytes.size() > maxBytes) {
    // Key files are read through here, so refused content is wiped before its memory is released.
    sodium_memzero(bytes.data(), bytes.size());
    return false;
  }
  // Swapping hands the buffer over without leaving a second copy of a possible key behind.
  out.swap(bytes);
  return true;
}

NewFile writeNewFile(const std::string& path, std::string_view bytes, bool ownerOnly) {
  auto failed = [](int) { return NewFile::failed; };
  if (path.empty()) return failed(ENOENT);
  struct stat st {};
  // An early answer that saves the work; link() below has the last word. stat follows links, so a
  // symbolic link to nothing passes here and is found by link() as EEXIST.
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? failed(EISDIR) : NewFile::exists;

  // The bytes go into a fresh private file beside the target and take its
  // name only when complete; the name is taken without replacing, so a file
  // made under it meanwhile is kept as well.
  const std::filesystem::path target(path);
  // For "keys/my.key" the template is "keys/.my.key.XXXXXX". It has to be in the same folder
  // because a hard link cannot cross file systems.
  std::string tmpl =
      (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return failed(errno);
  // The code is passed as an argument so that errno is read before close and unlink can change it.
  auto abandon = [&](int code) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return failed(code);
  };
  // The mask can only be read by setting it, so it is put back at once. It belongs to the whole
  // process: no other thread may create files between these two calls.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // mkostemp creates the file as 0600, and fchmod ignores the mask, so the mask is applied by
  // hand: 022 gives 0644.
  if (::fchmod(fd, ownerOnly ? (S_IRUSR | S_IWUSR) : (0666 & ~mask)) != 0) return abandon(errno);
  if (!platform::writeAll(fd, bytes)) return abandon(errno);
  // The data is flushed before the name is taken, so that a crash does not leave the final name on
  // incomplete content.
  if (::fsync(fd) != 0) return abandon(errno);
  // Handled apart from abandon, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(tmpl.c_str());
    return failed(code);
  }
  int code = 0;
  // link fails with EEXIST where rename would replace. The temporary name is removed in both
  // cases; after success the content lives on under path.
  if (::link(tmpl.c_str(), path.c_str()) != 0) code = errno;
  ::unlink(tmpl.c_str());
  if (code == EEXIST) return NewFile::exists;
  if (code != 0) return failed(code);
  return NewFile::written;
}

// Meant for a result other than NewFile::written: whatever is not exists is told as a failed
// write.
int reportKeyFileNotMade(const std::string& file, NewFile made) {
  if (made == NewFile::exists) {
    std::fprintf(stderr, "%s exists - remove it first to make a new key\n", file.c_str());
  } else {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
  }
  return 2;
}

// A missing path, a regular file and a folder all go to replaceFile, so a folder gets its error
// from there. reason may be null.
bool writeOutputFile(const std::string& path, const std::string& bytes, std::string* reason) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // A device or a pipe named as the output (/dev/stdout) holds nothing to
    // keep: the bytes are written through it, every write checked.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    // With O_NONBLOCK a FIFO without a reader fails to open instead of waiting. The flag is then
    // cleared so that a full pipe makes the write wait, not fail.
    const int flags = fd < 0 ? -1 : ::fcntl(fd, F_GETFL);
    // The conditions stop at the first failure, so errno still belongs to that step.
    int code = fd < 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ? errno : 0;
    if (code == 0 && !platform::writeAll(fd, bytes)) code = errno;
    // A failed close counts as a failed write, but does not replace an earlier reason.
    if (fd >= 0 && ::close(fd) != 0 && code == 0) code = errno;
    if (code != 0 && reason) *reason = std::strerror(code);
    return code == 0;
  }
  return platform::replaceFile(path, bytes, false, reason);
}

bool writeReportNow(std::string* reason) {
  // ferror can report a failure from an earlier write without setting errno; zeroing it first lets
  // that case be told as EIO, not with a stale reason.
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
  if (flushed) return true;
  if (reason) *reason = std::strerror(errno != 0 ? errno : EIO);
  // What could not be written is told once, by the caller: standard output
  // goes nowhere from here on.
  if (!std::freopen("/dev/null", "w", stdout)) std::clearerr(stdout);
  return false;
}

// True with an empty key means that no key was set. False with an empty why means that the path
// exists but could not be read as a key file, for instance because it is a folder or exceeds
// kMaxKeyFileBytes.
bool keyTextOrFile(const std::string& setting, std::string& key, std::string* why) {
  key.clear();
  if (why) why->clear();
  if (setting.empty()) return true;
  std::string content;
  // The file comes first: a setting that could be a key but also names a readable file is read as
  // that file.
  if (readWholeFile(setting, content, kMaxKeyFileBytes)) {
    key = stripKeyText(content);
    sodium_memzero(content.data(), content.size());
    if (!key.empty()) return true;
    if (why) *why = "it holds no key";
    return false;
  }
  // Something that exists under that name was meant as the key file.
  struct stat st {};
  if (::stat(setting.c_str(), &st) == 0) return false;
  // No key holds a "/" or a ".": such a setting names a file that is not
  // there, and is shown. Anything else is taken for a key, which is never
  // shown, even one mistyped.
  const std::string text = stripKeyText(setting);
  if (text.find_first_of("/.") != std::string::npos) {
    if (why) *why = std::strerror(ENOENT);
    return false;
  }
  key = text;
  return true;
}

// Goes with a false from keyTextOrFile. That happens only for a setting that names something
// existing or holds a "/" or ".", so what is printed is a path.
int reportUnreadableKey(const std::string& setting, const std::string& why) {
  std::fprintf(stderr, "cannot read %s%s\n", varn::escapedText(setting).c_str(),
               why.empty() ? "" : (": " + why).c_str());
  return 2;
}

namespace {

// The steady clock is not moved by changes to the system time; only differences between two values
// mean anything.
double secondsNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double mebibytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

}  // namespace

ProgressLine::ProgressLine() : startSeconds_(secondsNow()) {}

void ProgressLine::show(std::uint64_t done, std::uint64_t total, const std::string& more) {
  constexpr double kRedrawSeconds = 0.2;
  const double now = secondsNow();
  // Draws at most once per 0.2 seconds, except that done reaching total is drawn at once, so the
  // last state is not skipped. A negative drawnSeconds_ stands for nothing drawn yet.
  if (done < total && drawnSeconds_ >= 0 && now - drawnSeconds_ < kRedrawSeconds) return;
  drawnSeconds_ = now;
  // Division rounds down: 199 of 200 shows 99%, and 100% appears only when done reaches total. An
  // empty total counts as complete.
  const unsigned percent = total == 0 ? 100u : static_cast<unsigned>(done * 100 / total);
  char eta[64] = "";
  const double elapsed = now - startSeconds_;
  if (done != 0 && done < total && elapsed > 0.5) {
    // Assumes the average speed so far: 30 of 120 bytes after 50 seconds leave 90 * 50 / 30 = 150
    // seconds, shown as "ETA 2:30". The condition above also keeps done from being a zero divisor.
    const long remaining =
        static_cast<long>(static_cast<double>(total - done) * elapsed / static_cast<double>(done));
    std::snprintf(eta, sizeof eta, " ETA %ld:%02ld", remaining / 60, remaining % 60);
  }
  char line[256];
  const int width =
      std::snprintf(line, sizeof line, "  %3u%% (%.1f of %.1f MiB%s%s)%s", percent, mebibytes(done),
                    mebibytes(total), more.empty() ? "" : ", ", more.c_str(), eta);
  // snprintf returns the length it wanted, which can exceed the buffer; only what fits was drawn.
  const std::size_t drawn = width < 0 ? 0 : std::min<std::size_t>(width, sizeof line - 1);
  // What a longer line before left on the screen is blanked.
  std::fprintf(stderr, "\r%s%*s", line, static_cast<int>(widest_ > drawn ? widest_ - drawn : 0),
               "");
  // Grows until clear() resets it: after a line of 60 characters, one of 50 is followed by 10
  // blanks.
  widest_ = std::max(widest_, drawn);
  std::fflush(stderr);
}

// Leaves the cursor at the start of a blank line for the next message. A second call does nothing.
void ProgressLine::clear() {
  if (widest_ == 0) return;
  std::fprintf(stderr, "\r%*s\r", static_cast<int>(widest_), "");
  std::fflush(stderr);
  widest_ = 0;
}

// An unset variable and an empty one look the same to the caller.
std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool readSecondsOption(const std::string& verb, const std::string& option, const std::string& text,
                       std::int64_t least, std::int64_t most, std::int64_t& seconds) {
  // Digits only, so "-5", "1.5" and " 5" are all refused here. seconds is left as it was on every
  // refusal.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    std::fprintf(stderr, "%s: %s takes whole seconds, not '%s'\n", verb.c_str(), option.c_str(),
                 varn::escapedText(text).c_str());
    return false;
  }
  // Leading zeros aside, more than 18 digits is beyond any range read here.
  const std::size_t first = text.find_first_not_of('0');
  const std::string digits = first == std::string::npos ? "0" : text.substr(first);
  // 18 digits fit a long long, so stoll cannot throw. Longer input becomes -1, which is refused
  // only while least is not negative.
  const long long value = digits.size() <= 18 ? std::stoll(digits) : -1;
  if (value < least || value > most) {
    // The text is known to be all digits by now, so it is printed without escaping.
    std::fprintf(stderr, "%s: %s takes %lld to %lld seconds, not '%s'\n", verb.c_str(),
                 option.c_str(), static_cast<long long>(least), static_cast<long long>(most),
                 text.c_str());
    return false;
  }
  seconds = value;
  return true;
}

// The fallback is for an option that was not given; one given as an empty string returns that
// empty string.
std::string ScannedArgs::value(const std::string& option, const std::string& fallback) const {
  auto it = values.find(option);
  return it == values.end() ? fallback : it->second;
}

// Starts at 1 because args[0] is the verb. The caller has to look at refused itself; nothing is
// reported here.
ScannedArgs scanArgs(const std::vector<std::string>& args, const std::set<std::string>& valued,
                     const std::set<std::string>& flagNames) {
  ScannedArgs s;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const std::size_t equals = a.find('=');
    // Only known names are refused in this form: with "--ttl" known, "--ttl=60" is refused, while
    // an unknown "--other=1" becomes positional.
    if (a.rfind("--", 0) == 0 && equals != std::string::npos &&
        (valued.count(a.substr(0, equals)) || flagNames.count(a.substr(0, equals)))) {
      // "--option=value" is no form this tool reads; it is never taken for
      // an ordinary argument either.
      s.refused.push_back(a);
    } else if (valued.count(a) && i + 1 < args.size()) {
      // Takes the next word whatever it looks like, even one starting with "--". When an option is
      // repeated, the last value wins.
      s.values[a] = args[++i];
    } else if (flagNames.count(a)) {
      s.flags.insert(a);
    } else {
      s.positional.push_back(a);
    }
  }
  return s;
}

// Returns 0 or the exit code 2. On 2 the message is already printed, and store and config are
// unchanged. config may be null for a verb that needs only the store.
int openStore(const varn::StoreOptions& options, std::unique_ptr<varn::StorageProvider>& store,
              varn::S3Config* config) {
  varn::S3Config settings;
  std::string err;
  if (!varn::s3ConfigFromEnv(settings, &err)) {
    std::fprintf(stderr, "config: %s\n", err.c_str());
    return 2;
  }
  store = varn::makeS3Provider(settings, options);
  if (config) *config = settings;
  return 0;
}

}  // namespace tool
