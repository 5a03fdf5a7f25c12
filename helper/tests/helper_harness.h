// Helpers for the end-to-end tests of quillbeck-helper: an install folder
// with its state folder, builds to put in it, snapshots of everything on
// disk, holders of folders and files, and runs of the built program.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qbtest/process.h"
#include "qbtest/qbtest.h"

namespace qbh {

namespace fs = std::filesystem;

// A build: relative path -> content. Each holds "app" (the recording test
// program) and "build.txt" (its name, which the program records).
using Build = std::map<std::string, std::string>;
Build previousBuild();
Build nextBuild();

// The install records as the client core writes them.
std::string installedRecordText();  // of the previous build
// Of the next build; with the identity of the staging folder it was written
// for, as the client core writes it now (records of older clients have none).
std::string stagedRecordText(const std::string& folderId = {});
// The build the staged record names, as the staging folder's marker names it.
inline constexpr const char* kNextBuildId = "b-next";
// The lock file of the syncs of the folder, relative to the layout's root;
// the client's syncs leave it, and the helper takes it.
inline constexpr const char* kSyncLockFile = "installs/.quillbeck/game.sync.lock";

// Everything below a folder: relative path -> content for files, "<folder>"
// for folders, "<link> target" for links.
using Tree = std::map<std::string, std::string>;

// The files below a folder as a build (no folders, links followed); empty
// when the folder is missing.
Build buildIn(const fs::path& folder);

// Differences between two trees as text ("" when they are equal); contents
// are named, never printed.
std::string diffTrees(const Tree& expected, const Tree& actual);

// A fresh folder <root>/installs/game with its state folder
// <root>/installs/.quillbeck, and a separate folder for the records of the
// started program and the helper's output.
class Layout {
 public:
  Layout();
  fs::path root() const { return root_.path(); }
  fs::path install() const { return root() / "installs/game"; }
  fs::path state() const { return root() / "installs/.quillbeck"; }
  fs::path staging() const { return state() / "game.staging"; }
  fs::path old() const { return state() / "game.old"; }
  fs::path stagedRecord() const { return state() / "game.staged.json"; }
  fs::path stagingBuild() const { return state() / "game.staging.build"; }
  fs::path syncLock() const { return root() / kSyncLockFile; }
  fs::path installRecord() const { return state() / "game.installed.json"; }
  std::string program() const { return (install() / "app").string(); }
  fs::path outside() const { return outside_.path(); }
  fs::path startRecord() const { return outside() / "started.txt"; }

  // The previous build installed and recorded, the next one staged, named
  // by the staging folder's marker and recorded, and the lock file of the
  // syncs: what the client leaves when the swap was blocked.
  void writeUpdateReady() const;
  // The staged record that writeUpdateReady() wrote: it names the staging
  // folder it made.
  std::string stagedText() const { return stagedRecordText(stagingId_); }
  void writeBuild(const fs::path& folder, const Build& build) const;

  Tree snapshot() const;  // everything below root()
  // The tree of root() built from parts, for comparison with snapshot().
  Tree expect(const std::map<std::string, Build>& folders,
              const std::map<std::string, std::string>& files) const;
  Tree updateReadyTree() const;  // what writeUpdateReady() leaves
  Tree swappedTree() const;      // the next build installed and recorded

 private:
  qbtest::TempDir root_{"qbhelper"};
  qbtest::TempDir outside_{"qbhelper-out"};
  mutable std::string stagingId_;
};

// Processes the tests start: holders of folders and files, and programs to
// wait for.
using Process = qbtest::BackgroundProcess;
using qbtest::endedProcessId;

// What a run of the helper gave.
struct HelperResult {
  int exitCode = -1;  // -1 when it did not end normally
  double seconds = 0;
  std::string out, err;
};

// How the helper starts: its working folder, the file its one descriptor
// beyond the standard ones is open on (empty: a file outside the install
// tree for each), entries added to its environment ("NAME=value") and
// where its error output goes.
struct HelperStart {
  fs::path workingFolder;
  fs::path openFile;
  std::vector<std::string> environment;
  // The file its standard error is written to (empty: a file outside the
  // install tree, which HelperResult::err holds).
  fs::path errorFile;
  // A descriptor of the test's that its standard error is instead (-1: none).
  int errorDescriptor = -1;
};

// quillbeck-helper started in the background with the given arguments (after
// the program's own name), from a working folder outside the install tree
// unless told otherwise, with the record file of the layout in its
// environment and one descriptor beyond the standard ones open.
class HelperRun {
 public:
  HelperRun(const Layout& layout, const std::vector<std::string>& args,
            const HelperStart& start = {});
  ~HelperRun();
  HelperRun(const HelperRun&) = delete;
  HelperRun& operator=(const HelperRun&) = delete;
  bool running();
  // The helper's process id while it has not been waited for.
  pid_t pid() const { return pid_; }
  HelperResult wait();
  // Ends the helper at once (SIGKILL) wherever it is, and reaps it.
  void kill();

 private:
  void finish(int status);
  const Layout& layout_;
  pid_t pid_ = -1;
  double startedAt_ = 0;
  std::optional<HelperResult> result_;
};

// Starts the helper and waits for it.
HelperResult runHelper(const Layout& layout, const std::vector<std::string>& args,
                       const HelperStart& start = {});
// The usual arguments: the given process id, the layout's install folder and program.
std::vector<std::string> helperArgs(const Layout& layout, const std::string& processId);

// What the started program recorded; pid apart, since it differs per run.
struct StartRecord {
  std::string text;
  long pid = 0;
};
// After the helper has ended: the record of the program it started, or
// nullopt when it started none.
std::optional<StartRecord> startedProgram(const Layout& layout);
// The record the program writes when started in the layout's install folder
// from the given build ("previous" or "next").
std::string expectedStartRecord(const Layout& layout, const std::string& build);

// Bounded polling for a condition that another process brings about.
bool eventually(const std::function<bool()>& check, double seconds = 20);
bool processGone(long pid);  // no process (not even an unreaped one) with the id

}  // namespace qbh
