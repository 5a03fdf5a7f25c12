// A folder standing where a build puts a file: what it holds, and taking it
// away when all it holds is empty folders. And the other way round, a file
// standing where a build has a folder.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "varn/manifest.h"

namespace varn {

enum class FolderContent {
  kLeftovers,   // nothing but folders (what a sync of an earlier build may leave)
  kOther,       // anything else: a file of any name, a link, a device
  kUnreadable,  // it could not be looked through (the reason is given)
};

// What the folder `name` of the open folder `folder` holds, looked through
// from there without following a link and with one folder open at a time,
// whatever the depth of the tree. It stands where a build has a file (at
// manifestPath), so no file of the build lies in it. A temporary file that a
// sync made there for a file of an earlier build (marked with the file's
// manifest path, see kPartMark), that no sync holds and that is this user's
// own, counts as a leftover; any other file, whatever its name, is
// someone's, and the folder is theirs: other then gets the manifest path of
// the first such file found.
FolderContent folderContent(int folder, const std::string& name, const std::string& manifestPath,
                            std::string* systemText, std::string* other = nullptr);

// Removes the folder `name` of `folder` when it holds only folders and
// leftover temporary files (as folderContent tells them): each such file is
// removed while it is held locked, and each folder only once empty, so a
// file someone puts there meanwhile stays, and so does every folder on its
// way. kLeftovers when the folder is gone, kOther when something else was
// found (then nothing else is removed, and other names it), kUnreadable with
// the system's reason when a step failed.
FolderContent removeLeftoverFolder(int folder, const std::string& name,
                                   const std::string& manifestPath, std::string* systemText,
                                   std::string* other = nullptr);

// Removes, from the open install folder and every folder below it, each
// temporary file that an earlier sync made for a file at its place and left
// there (stopped, killed), as folderContent tells them: marked, this user's
// own and held by no sync. Meant for the end of a sync that installed its
// whole build: what such a file held was read for the build already, and
// nothing would ever take it away. Links are not followed; what cannot be
// looked at or removed stays. Returns how many went.
std::size_t removeLeftoverParts(int folder);

// The first folder on the way to a file of files (in their order) that
// stands in the open install folder `folder` as something else: a file, a
// device, a pipe. Its manifest path, or "" when there is none. Nothing marks
// a file as one an earlier sync installed, so none is ever taken away for a
// folder. Looked at from folder without following a link and without
// making anything; each folder is looked at once, and what lies below a
// missing one, a link or one that cannot be looked at is not (writing there
// fails later with its own reason).
std::string fileWhereAFolderGoes(int folder, const std::vector<ManifestFile>& files);

}  // namespace varn
