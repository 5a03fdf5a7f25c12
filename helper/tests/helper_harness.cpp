/*
 * Sets up an install folder with a staged build on disk, runs the helper against it as a child
 * process and gathers what a test compares afterwards. Layout writes the builds and records and
 * turns folders into path-to-content trees, which diffTrees compares. HelperRun starts the child,
 * and running(), wait() and kill() all end in finish(), which stores the one result. The helper's
 * environment carries a marker by which startedProgram later finds the program it started, so that
 * search belongs after the helper has ended.
 */
#include "helper_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/folder_identity.h"

extern char** environ;

namespace qbh {

namespace {

// Seconds on a clock that does not jump when the system time is set; a single value has no
// meaning, the difference of two has.
double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Equal arguments have to give equal content: expected trees are made from a fresh call, not from
// what was written to disk.
Build buildNamed(const std::string& name, std::uint64_t seed, std::size_t levelSize) {
  Build b;
  b["app"] = qbtest::readFile(qbtest::inBuild(QBH_RECORD_START_PATH));
  b["build.txt"] = name + "\n";
  b["data/level.bin"] = qbtest::randomBytes(levelSize, seed);
  b["data/empty"] = "";
  b["data/deep/er/config.ini"] = "[build]\nname=" + name + "\n";
  return b;
}

// A helper ended by a signal gives -1, which no real exit code (0 to 255) can equal.
int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// For "installs/game/app" this adds "installs/game" and "installs". rel has to be relative, since
// the parent of "/" is "/" and the loop would not end.
void addParents(Tree& tree, const fs::path& rel) {
  for (fs::path p = rel.parent_path(); !p.empty(); p = p.parent_path())
    tree[p.string()] = "<folder>";
}

// The helper itself gets this entry too, so a search for it while the helper runs would find the
// helper.
std::string environMarker(const Layout& layout) {
  return "QB_HELPER_TEST_RECORD=" + layout.startRecord().string();
}

// Whether a live process has exactly this entry in its environment or runs
// the given program file. A program in the middle of its start has no
// environment to read for a moment (the new image is in place before its
// environment is), but it already runs its file.
bool anyProcessWithEnvOrFile(const std::string& entry, const fs::path& program) {
  struct stat file {};
  const bool haveFile = ::stat(program.c_str(), &file) == 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    // Entries are separated by NUL bytes. A process that has ended meanwhile, or whose environment
    // may not be read, yields none and is passed over.
    std::ifstream in(dir + "/environ", std::ios::binary);
    std::string var;
    while (!found && std::getline(in, var, '\0')) found = var == entry;
    struct stat running {};
    // Device and inode are compared rather than paths, so the match holds even after the folder
    // around the program was renamed.
    if (!found && haveFile && ::stat((dir + "/exe").c_str(), &running) == 0)
      found = running.st_dev == file.st_dev && running.st_ino == file.st_ino;
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

}  // namespace

Build previousBuild() {
  Build b = buildNamed("previous", 1, 70000);
  b["readme.txt"] = "only in the previous build\n";
  return b;
}

Build nextBuild() {
  Build b = buildNamed("next", 2, 90000);
  b["data/patch.txt"] = "only in the next build\n";
  return b;
}

std::string installedRecordText() {
  return "{\n    \"build\" : \"b-previous\",\n    \"channel\" : \"main\",\n"
         "    \"schema_version\" : 1\n}\n";
}

// Records are compared byte for byte, so spacing and key order matter. With an empty folderId the
// whole folder_id line is left out.
std::string stagedRecordText(const std::string& folderId) {
  const std::string identity =
      folderId.empty() ? std::string() : "    \"folder_id\" : \"" + folderId + "\",\n";
  return "{\n    \"build\" : \"b-next\",\n    \"channel\" : \"main\",\n" + identity +
         "    \"schema_version\" : 1,\n    \"total_size\" : 90123\n}\n";
}

// Holds regular files alone, keyed by their path below folder; empty folders leave no trace, and a
// missing folder gives an empty build.
Build buildIn(const fs::path& folder) {
  Build build;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec))
      build[fs::relative(it->path(), folder).string()] = qbtest::readFile(it->path());
  }
  return build;
}

// Empty when the trees are equal. The first pass finds missing and differing paths, the second
// those that only actual has.
std::string diffTrees(const Tree& expected, const Tree& actual) {
  std::string out;
  for (const auto& [path, content] : expected) {
    auto it = actual.find(path);
    if (it == actual.end())
      out += "missing: " + path + "\n";
    else if (it->second != content)
      out += "differs: " + path + "\n";
  }
  for (const auto& [path, content] : actual)
    if (!expected.count(path)) out += "unexpected: " + path + "\n";
  return out;
}

Layout::Layout() { fs::create_directories(root() / "installs"); }

void Layout::writeBuild(const fs::path& folder, const Build& build) const {
  fs::create_directories(folder);
  for (const auto& [rel, content] : build) qbtest::writeFile(folder / rel, content);
  // Just the program is made executable; build.txt has to stay without that right for the test
  // that tries to start it.
  if (build.count("app"))
    fs::permissions(folder / "app", fs::perms::owner_all, fs::perm_options::add);
}

void Layout::writeUpdateReady() const {
  writeBuild(install(), previousBuild());
  writeBuild(staging(), nextBuild());
  // The identity can be read only once the staging folder exists, hence after writeBuild.
  stagingId_ = platform::folderIdentity(staging().string());
  qbtest::writeFile(installRecord(), installedRecordText());
  qbtest::writeFile(stagedRecord(), stagedText());
  qbtest::writeFile(stagingBuild(), kNextBuildId);
  qbtest::writeFile(syncLock(), "");
}

Tree Layout::snapshot() const {
  Tree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root(), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root()).string();
    // Asked before is_directory, which follows links and would record a link to a folder as a
    // folder.
    if (it->is_symlink())
      tree[rel] = "<link> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      tree[rel] = "<folder>";
    else
      tree[rel] = qbtest::readFile(it->path());
  }
  return tree;
}

// A folder "installs/game" with the file "data/empty" gives entries for "installs",
// "installs/game", "installs/game/data" and the file itself, as a snapshot would list them.
Tree Layout::expect(const std::map<std::string, Build>& folders,
                    const std::map<std::string, std::string>& files) const {
  Tree tree;
  tree["installs"] = "<folder>";
  for (const auto& [folder, build] : folders) {
    tree[folder] = "<folder>";
    addParents(tree, folder);
    for (const auto& [rel, content] : build) {
      const fs::path path = fs::path(folder) / rel;
      tree[path.string()] = content;
      addParents(tree, path);
    }
  }
  for (const auto& [path, content] : files) {
    tree[path] = content;
    addParents(tree, path);
  }
  return tree;
}

Tree Layout::updateReadyTree() const {
  return expect(
      {{"installs/game", previousBuild()}, {"installs/.quillbeck/game.staging", nextBuild()}},
      {{"installs/.quillbeck/game.installed.json", installedRecordText()},
       {"installs/.quillbeck/game.staged.json", stagedText()},
       {"installs/.quillbeck/game.staging.build", kNextBuildId},
       {kSyncLockFile, ""}});
}

// The staged record's text has become the installed record, and the staging folder with its two
// records is gone; the lock file stays.
Tree Layout::swappedTree() const {
  return expect({{"installs/game", nextBuild()}},
                {{"installs/.quillbeck/game.installed.json", stagedText()}, {kSyncLockFile, ""}});
}

HelperRun::HelperRun(const Layout& layout, const std::vector<std::string>& args,
                     const HelperStart& start)
    : layout_(layout) {
  // Output goes to files apart from the layout's root, so that they do not turn up in snapshot().
  const std::string outside = layout.outside().string();
  fs::path openFile = start.openFile;
  if (openFile.empty()) {
    openFile = layout.outside() / "extra-descriptor.txt";
    qbtest::writeFile(openFile, "open in the helper\n");
  }
  qbtest::ChildOptions options;
  options.env.emplace();
  for (char** e = environ; *e; ++e) options.env->emplace_back(*e);
  options.env->push_back(environMarker(layout));
  options.env->insert(options.env->end(), start.environment.begin(), start.environment.end());
  // Descriptor 7 is one more that the helper inherits; expectedStartRecord lists 0 to 2 alone.
  options.fds = {{0, "/dev/null", O_RDONLY},
                 {1, outside + "/helper.out", O_WRONLY | O_CREAT | O_TRUNC},
                 {2, start.errorFile.empty() ? outside + "/helper.err" : start.errorFile.string(),
                  O_WRONLY | O_CREAT | O_TRUNC},
                 {7, openFile.string(), O_RDONLY}};
  // Replaces the entry for standard error, which sits at index 2, so errorFile has no effect when
  // a descriptor is given.
  if (start.errorDescriptor >= 0) options.fds[2] = {2, "", 0, start.errorDescriptor};
  options.cwd = start.workingFolder.empty() ? outside : start.workingFolder.string();
  std::vector<std::string> argv = {qbtest::inBuild(QBH_HELPER_PATH)};
  argv.insert(argv.end(), args.begin(), args.end());
  startedAt_ = now();
  pid_ = qbtest::startChild(argv, options);
}

// Once a result is stored the child has been reaped and its process id may belong to another
// process, so no signal is sent then.
HelperRun::~HelperRun() {
  if (pid_ > 0 && !result_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool HelperRun::running() {
  if (pid_ <= 0 || result_) return false;
  int status = 0;
  // When the child has ended, this very call reaps it, so its status must be kept at once; a later
  // waitpid could not get it again.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  finish(status);
  return false;
}

void HelperRun::kill() {
  if (pid_ <= 0 || result_) return;
  ::kill(pid_, SIGKILL);
  // Reaps the child and stores the result: exit code -1, unless it had ended by itself before the
  // signal.
  wait();
}

// May be called repeatedly, as later calls return the stored result; a helper that did not start
// gives a default one.
HelperResult HelperRun::wait() {
  if (pid_ <= 0) return {};
  if (!result_) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    finish(status);
  }
  return *result_;
}

void HelperRun::finish(int status) {
  HelperResult r;
  r.exitCode = exitCodeOf(status);
  // Counts up to the moment the end was noticed, which with running() depends on how often it is
  // polled.
  r.seconds = now() - startedAt_;
  r.out = qbtest::readFile(layout_.outside() / "helper.out");
  const fs::path err = layout_.outside() / "helper.err";
  // The file is missing when standard error was sent elsewhere; err then stays empty.
  if (fs::exists(err)) r.err = qbtest::readFile(err);
  result_ = r;
}

HelperResult runHelper(const Layout& layout, const std::vector<std::string>& args,
                       const HelperStart& start) {
  HelperRun run(layout, args, start);
  return run.wait();
}

std::vector<std::string> helperArgs(const Layout& layout, const std::string& processId) {
  return {processId, layout.install().string(), layout.program()};
}

std::optional<StartRecord> startedProgram(const Layout& layout) {
  // A program started before the helper ended either still runs or has
  // already written its record; look for it in that order.
  const bool alive = anyProcessWithEnvOrFile(environMarker(layout), layout.program());
  const fs::path path = layout.startRecord();
  // Looking for the record first could miss a program that writes it and ends between the two
  // looks. Waiting only for a live process keeps the check quick when nothing was started.
  if (!fs::exists(path) && !(alive && eventually([&] { return fs::exists(path); })))
    return std::nullopt;
  StartRecord record;
  record.text = qbtest::readFile(path);
  // The process id differs from run to run, so it is cut off before the text is compared: "session
  // own\npid 4321\n" gives pid 4321 and leaves "session own\n". Searching from the end passes over
  // an earlier "pid " in a path.
  const auto pidLine = record.text.rfind("pid ");
  if (pidLine != std::string::npos) {
    record.pid = std::atol(record.text.c_str() + pidLine + 4);
    record.text.resize(pidLine);
  }
  return record;
}

// The paths are the layout's full ones, even for a helper that was given relative arguments.
std::string expectedStartRecord(const Layout& layout, const std::string& build) {
  return "cwd " + layout.install().string() + "\narg " + layout.program() + "\nbuild " + build +
         "\nfd 0 /dev/null\nfd 1 /dev/null\nfd 2 /dev/null\nsession own\n";
}

// The check runs at least once, even with no time to wait, and the deadline is looked at only
// after it failed.
bool eventually(const std::function<bool()>& check, double seconds) {
  const double deadline = now() + seconds;
  for (;;) {
    if (check()) return true;
    if (now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// An ended process that its parent has not reaped still has its /proc entry, so it does not count
// as gone.
bool processGone(long pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

}  // namespace qbh
