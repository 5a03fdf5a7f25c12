// Saves on a disk that takes no more: config.json through the store that
// both clients use, and the install records beside an install folder. Each
// save that fails says why, and the file stays byte for byte as it was.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <cstring>

#include "client_testing.h"
#include "qbtest/file_size_limit.h"
#include "quillbeck/config_store.h"
#include "quillbeck/install_state.h"

namespace {

using qbclient::str;

// The write must fail with EFBIG, the error for a file that grows past its size limit. Its text
// comes from strerror at run time, so the expected messages match in whatever language the C
// library answers.
const QString kFull = QString::fromLocal8Bit(std::strerror(EFBIG));

// The names in a folder, hidden ones too, in order.
QStringList namesIn(const QString& folder) {
  // Hidden names count, so a temporary file left behind under a dot name would show up too.
  // Sorting by name lets the callers compare whole lists.
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

TEST(FullDisk, AConfigurationSaveThatFailsKeepsTheFileAndSaysWhy) {
  qbtest::TempDir temp("qbfull");
  const quillbeck::ConfigStore store(QString::fromStdString(temp.str()) + "/config.json");
  ASSERT_TRUE(store.update([](quillbeck::Config& config) {
    config.server = "http://old.example";
    config.token = "a token shown once";
    return true;
  }));
  const std::string before = qbtest::readFile(str(store.path()));

  // With 0 not even the first byte fits. With 40 the write starts and breaks off part way, since
  // the two values alone take 36 characters before keys and quotes.
  for (const rlim_t limit : {rlim_t(0), rlim_t(40)}) {
    SCOPED_TRACE(limit);
    QString error;
    // Starts as true, so only a false returned by update can pass the check below.
    bool saved = true;
    {
      // The limit covers just this block, and the checks run after it has ended.
      const qbtest::FileSizeLimit full(limit);
      saved = store.update(
          [](quillbeck::Config& config) {
            config.server = "http://new.example";
            return true;
          },
          &error);
    }
    EXPECT_FALSE(saved);
    EXPECT_EQ(str(error), str("could not write " + store.path() + ": " + kFull));
    EXPECT_EQ(qbtest::readFile(str(store.path())), before);
    EXPECT_EQ(str(store.read().server), "http://old.example");
    // The lock file stays beside the configuration, but no half-written temporary file does.
    EXPECT_EQ(namesIn(QString::fromStdString(temp.str())),
              (QStringList{"config.json", "config.json.lock"}));
  }
}

TEST(FullDisk, AnInstallRecordThatCannotBeWrittenStaysAsItWas) {
  qbtest::TempDir temp("qbfull");
  const QString dir = QString::fromStdString((temp / "games" / "tool").string());
  // Nothing in this test creates the games folder, so the first write has to make it.
  const QString installed = quillbeck::statePath(dir, QLatin1String(quillbeck::kInstalledSuffix));
  const QString staged = quillbeck::statePath(dir, QLatin1String(quillbeck::kStagedSuffix));
  ASSERT_TRUE((quillbeck::InstallRecord{"b1", "tool", 0, false, {}, {}}.write(installed)));
  const std::string before = qbtest::readFile(str(installed));

  for (const rlim_t limit : {rlim_t(0), rlim_t(30)}) {
    SCOPED_TRACE(limit);
    QString installedError;
    QString stagedError;
    bool installedWritten = true;
    bool stagedWritten = true;
    {
      const qbtest::FileSizeLimit full(limit);
      installedWritten = quillbeck::writeJsonObjectFile(
          installed, QJsonObject{{"schema_version", 1}, {"build", "b2"}, {"channel", "tool"}},
          &installedError);
      // Unlike the installed record, the staged one has no earlier file, so its failed write must
      // leave none at all.
      stagedWritten = quillbeck::writeJsonObjectFile(
          staged, QJsonObject{{"schema_version", 1}, {"build", "b2"}, {"total_size", 12}},
          &stagedError);
    }
    EXPECT_FALSE(installedWritten);
    EXPECT_EQ(str(installedError), str("could not write " + installed + ": " + kFull));
    EXPECT_FALSE(stagedWritten);
    EXPECT_EQ(str(stagedError), str("could not write " + staged + ": " + kFull));
    EXPECT_EQ(qbtest::readFile(str(installed)), before);
    EXPECT_EQ(quillbeck::InstallRecord::read(installed).build, "b1");
    // One name means no staged record, no temporary file and no install folder.
    EXPECT_EQ(namesIn(QFileInfo(installed).path()), QStringList{"tool.installed.json"});
  }
}

}  // namespace
