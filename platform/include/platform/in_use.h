// Which files and folders running programs hold, the way Windows sees it: a
// file is in use while a process runs it, has it open or has it mapped; a
// folder is in use while anything inside it is, or a process works in it.
//
// Windows refuses to replace or move such files and folders; replaceFile and
// moveFolder refuse them the same way, so that code above this layer meets
// the same failures on every system.
#pragma once

#include <string>
#include <vector>

namespace platform {

class InUseSet {
 public:
  // Reads every process's executable, working folder, open files and mapped
  // files once (from /proc on Linux; processes whose details this user may
  // not read are not seen). With ignoreOwnOpenFiles the calling
  // process's open file handles are left out (its executable, working folder
  // and mappings still count): a program that reads its own install while it
  // replaces files in it would otherwise block itself with a passing read.
  static InUseSet gather(bool ignoreOwnOpenFiles = false);

  // Both take absolute or relative paths; links are resolved before the lookup.
  bool fileInUse(const std::string& path) const;
  bool folderInUse(const std::string& folder) const;  // the folder or anything below it
  bool empty() const { return paths_.empty(); }

 private:
  std::vector<std::string> paths_;  // absolute, sorted, unique
};

// A running process that holds something inside a folder.
struct FolderHolder {
  long id = 0;
  long parentId = 0;
  std::string program;  // its executable's file name (its short name when unreadable)
};

// The processes that hold the folder or anything below it, as InUseSet
// counts them (links in folder are resolved first), by id. Processes whose
// details this user may not read are not seen.
std::vector<FolderHolder> processesUsing(const std::string& folder);

// The system's text for a refused move of something in use.
const char* inUseMessage();

// Renames from onto to, replacing a file there, unless either of them is in
// use according to inUse (as Windows refuses to replace a running or open
// file). err gets the system's text for the failure.
bool replaceFile(const std::string& from, const std::string& to, const InUseSet& inUse,
                 std::string* err);

// replaceFile of two names in one open folder: the rename is made relative
// to that folder, so a link swapped in on the way to it cannot carry the file
// elsewhere. fromPath and toPath name the same two files for the in-use check.
bool replaceFileAt(int folder, const std::string& fromName, const std::string& toName,
                   const std::string& fromPath, const std::string& toPath, const InUseSet& inUse,
                   std::string* err);

// Renames a folder unless it (or anything in it) is in use. It never replaces
// anything at to, not even an empty folder: that fails with the system's text
// followed by " (a folder is never moved onto something that exists)".
bool moveFolder(const std::string& from, const std::string& to, const InUseSet& inUse,
                std::string* err);

}  // namespace platform
