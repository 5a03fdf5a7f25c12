// The backup routes' failure texts where the data folder itself refuses: a
// settings file that cannot be removed or written is named in the answer,
// and nothing half-made is left behind.
#include <gtest/gtest.h>

#include <functional>

#include "backup_routes.h"
#include "backup_settings.h"
#include "backup_test_support.h"
#include "store/documents.h"
#include "varn/core.h"

namespace {

namespace fs = std::filesystem;

using backuptest::adminCall;
using backuptest::bodyOf;

const bool kInit = (varn::coreInit(), true);

// A folder below base whose path is exactly `length` characters long.
fs::path folderOfLength(const fs::path& base, std::size_t length) {
  std::string path = base.string();
  while (path.size() + 1 < length) {
    const std::size_t part = std::min<std::size_t>(200, length - path.size() - 1);
    path += "/" + std::string(part, 'd');
  }
  fs::create_directories(path);
  return path;
}

struct Case {
  const char* name;
  // Prepares the data folder under the temporary folder; returns it.
  std::function<fs::path(const fs::path& temp)> prepare;
  std::function<server::Response(server::BackupService&)> call;
  int status;
  std::string error;
  // What the data folder holds afterwards (relative paths).
  std::vector<std::string> present, absent;
};

TEST(BackupFailureTexts, TheSettingsFileRefuses) {
  const auto init = [](server::BackupService& backups) {
    Json::Value body = backuptest::credentialsJson(backuptest::freshBucket("texts"));
    body["mode"] = "separate";
    return server::handleInitBackup(backups, adminCall(body.toStyledString()));
  };
  const auto forget = [](server::BackupService& backups) {
    return server::handleForgetBackup(backups, adminCall());
  };
  const std::vector<Case> cases = {
      {"backup.json is a folder with a file in it",
       [](const fs::path& temp) {
         qbtest::writeFile(temp / "data/backup.json/kept.txt", "x");
         return temp / "data";
       },
       forget,
       500,
       "cannot remove backup.json",
       {"backup.json/kept.txt"},
       {}},
      // PATH_MAX counts the terminating zero: backup.key (one character
      // shorter) still fits beside the folder, backup.json and the
      // temporary file it is written through do not.
      {"the folder's path leaves no room for backup.json",
       [](const fs::path& temp) { return folderOfLength(temp, PATH_MAX - 1 - 11); },
       init,
       500,
       "cannot write backup.json",
       {},
       {"backup.key"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qbtest::TempDir temp("backup-texts");
    const fs::path data = c.prepare(temp.path());
    server::DocumentStore docs;
    server::BackupService backups(data, docs);
    const server::Response r = c.call(backups);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(bodyOf(r)["error"].asString(), c.error) << r.body;
    for (const std::string& rel : c.present) EXPECT_TRUE(fs::exists(data / rel)) << rel;
    for (const std::string& rel : c.absent) EXPECT_FALSE(fs::exists(data / rel)) << rel;
    for (const auto& entry : fs::directory_iterator(data))
      EXPECT_NE(entry.path().filename().string().rfind(".tmp.", 0), 0u) << "a temporary file stays";
  }
}

}  // namespace
