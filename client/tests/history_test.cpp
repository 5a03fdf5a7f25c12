// The download history: the file's form and cap, the History page's rows and
// actions, and the entries that real syncs of the scheduler leave there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableWidget>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <tuple>

#include "client_testing.h"
#include "common/byte_size.h"
#include "desktop_testing.h"
#include "pages/history/download_history.h"
#include "pages/history/history_page.h"
#include "pages/history/history_writer.h"
#include "pages/subscriptions/subscriptions_page.h"
#include "qbtest/file_size_limit.h"
#include "qbtest/process.h"
#include "qbtest/qt_process.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/install_state.h"
#include "quillbeck/reconciler.h"
#include "shell/sync_scheduler.h"
#include "window/main_window.h"

namespace {

namespace fs = std::filesystem;
using qbclient::str;
using qbdesktop::fileBytes;

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
}

QStringList rowCells(const QTableWidget* table, int row) {
  QStringList cells;
  for (int c = 0; c < table->columnCount(); ++c) {
    cells << (table->item(row, c) ? table->item(row, c)->text() : QString("<none>"));
  }
  return cells;
}

DownloadHistoryEntry entry(const QString& sub, const QString& outcome, qint64 size = -1) {
  DownloadHistoryEntry e;
  e.ts = "2026-03-04T05:06:07";
  e.sub = sub;
  e.channel = "ch";
  e.build = "b1";
  e.engine = "wendle";
  e.outcome = outcome;
  e.detail = "d";
  e.size = size;
  return e;
}

TEST(DownloadHistory, ByteSizesAndOutcomeLabels) {
  const std::vector<std::pair<qint64, QString>> sizes = {{0, "0 B"},
                                                         {512, "512 B"},
                                                         {1023, "1023 B"},
                                                         {1024, "1.0 KB"},
                                                         {1536, "1.5 KB"},
                                                         {10239, "10.0 KB"},
                                                         {15360, "15 KB"},
                                                         {1048576, "1.0 MB"},
                                                         {5LL << 30, "5.0 GB"},
                                                         {3LL << 40, "3.0 TB"},
                                                         {2048LL << 40, "2048 TB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(formatByteSize(bytes), text) << bytes;
  EXPECT_EQ(outcomeLabel("downloaded"), "Downloaded");
  EXPECT_EQ(outcomeLabel("blocked"), "Update waiting");
  EXPECT_EQ(outcomeLabel("failed"), "Failed");
  EXPECT_EQ(outcomeLabel("skipped"), "Skipped");
}

TEST(DownloadHistory, FileIsCompactSortedAndKeepsTheNewest500) {
  qbtest::TempDir dir("qbhist");
  const QString path = QString::fromStdString(dir.str()) + "/sub/download-history.json";
  QList<DownloadHistoryEntry> entries;
  for (int i = 0; i < 501; ++i) {
    appendHistoryEntry(entries, entry(QString("s%1").arg(i), "downloaded", i));
  }
  ASSERT_EQ(entries.size(), 500);
  EXPECT_EQ(entries.first().sub, "s1");
  EXPECT_EQ(entries.last().sub, "s500");
  QString err;
  ASSERT_TRUE(saveHistory(path, entries, &err)) << str(err);
  const QByteArray text = fileBytes(path);
  EXPECT_FALSE(text.contains('\n'));
  EXPECT_TRUE(
      text.startsWith(R"([{"build":"b1","channel":"ch","detail":"d","engine":"wendle",)"
                      R"("outcome":"downloaded","size":1,"sub":"s1","ts":"2026-03-04T05:06:07"})"))
      << text.left(200).toStdString();
  // An entry without a size has no "size" key; readers take missing keys
  // as empty.
  writeFile(path, R"([{"sub":"x","outcome":"failed"},{"size":"12"}])");
  const QList<DownloadHistoryEntry> read = loadHistory(path);
  ASSERT_EQ(read.size(), 2);
  EXPECT_EQ(read[0].size, -1);
  EXPECT_EQ(read[0].channel, "");
  EXPECT_EQ(read[1].size, -1);
  EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$)")
                  .match(historyTimestamp())
                  .hasMatch())
      << str(historyTimestamp());
}

TEST(DownloadHistory, UnreadableOrWrongPlacesAreAnsweredNotThrown) {
  qbtest::TempDir dir("qbhist");
  const QString base = QString::fromStdString(dir.str());
  // A corrupt file is kept aside, never silently replaced.
  const QString path = base + "/download-history.json";
  writeFile(path, "{not json");
  EXPECT_TRUE(loadHistory(path).isEmpty());
  ASSERT_TRUE(saveHistory(path, {entry("a", "failed")}));
  EXPECT_EQ(fileBytes(path + ".bad"), "{not json");
  EXPECT_EQ(loadHistory(path).size(), 1);
  // A folder where the file should be, and a folder under a file.
  const QString folder = base + "/folder.json";
  ASSERT_TRUE(QDir().mkpath(folder));
  EXPECT_TRUE(loadHistory(folder).isEmpty());
  QString err;
  EXPECT_FALSE(saveHistory(folder, {entry("a", "failed")}, &err));
  EXPECT_FALSE(err.isEmpty());
  EXPECT_FALSE(saveHistory(path + "/inside.json", {}, &err));
  EXPECT_FALSE(err.isEmpty());
  EXPECT_TRUE(loadHistory(base + "/missing.json").isEmpty());
}

// A pipe in the history's place is neither waited on (a read would hold the
// History page, or the end of every sync, until someone writes to it) nor
// replaced.
TEST(DownloadHistory, APipeInItsPlaceHoldsNothingAndStays) {
  qbtest::TempDir dir("qbhistpipe");
  const QString path = QString::fromStdString(dir.str()) + "/download-history.json";
  ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
  auto used = std::async(std::launch::async, [&] {
    QString err;
    const bool loadedNothing = loadHistory(path).isEmpty();
    const bool saved = saveHistory(path, {entry("a", "failed")}, &err);
    return std::make_tuple(loadedNothing, saved, err);
  });
  const bool answered = used.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Lets each blocked open go so that the test can end.
  while (used.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    const int writer = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  const auto [loadedNothing, saved, err] = used.get();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(loadedNothing);
  EXPECT_FALSE(saved);
  EXPECT_TRUE(err.startsWith("could not write " + path + ": ")) << str(err);
  EXPECT_TRUE(QFileInfo(path).exists() && !QFileInfo(path).isFile());
  EXPECT_FALSE(QFileInfo::exists(path + ".bad"));
}

// A disk that takes no more: the history that was there stays whole, and
// the save says why.
TEST(DownloadHistory, ASaveThatFailsKeepsTheOldHistory) {
  qbtest::TempDir dir("qbhist");
  const QString path = QString::fromStdString(dir.str()) + "/download-history.json";
  ASSERT_TRUE(saveHistory(path, {entry("a", "downloaded", 10), entry("b", "failed")}));
  const QByteArray before = fileBytes(path);
  QList<DownloadHistoryEntry> longer;
  for (int i = 0; i < 20; ++i) appendHistoryEntry(longer, entry(QString("s%1").arg(i), "failed"));
  for (const rlim_t limit : {rlim_t(0), rlim_t(before.size() / 2)}) {
    SCOPED_TRACE(limit);
    QString err;
    bool saved = true;
    {
      const qbtest::FileSizeLimit full(limit);
      saved = saveHistory(path, longer, &err);
    }
    EXPECT_FALSE(saved);
    EXPECT_EQ(str(err),
              str("could not write " + path + ": " + QString::fromLocal8Bit(std::strerror(EFBIG))));
    EXPECT_EQ(fileBytes(path), before);
    EXPECT_EQ(QDir(QString::fromStdString(dir.str())).entryList(QDir::Files | QDir::Hidden),
              QStringList{"download-history.json"});
  }
}

// Repeated identical failures of one subscription share one entry, which
// counts them and moves to the end with the newest time; anything else in
// between of that subscription, or another message, keeps entries apart.
TEST(DownloadHistory, IdenticalFailuresOfOneSubscriptionFoldIntoOneEntry) {
  const auto failure = [](const QString& sub, const QString& detail, const QString& ts) {
    DownloadHistoryEntry e = entry(sub, "failed");
    e.detail = detail;
    e.ts = ts;
    return e;
  };
  const struct {
    const char* what;
    QList<DownloadHistoryEntry> logged;
    QStringList rows;  // sub:detail:count:ts, oldest first
  } cases[] = {
      {"three in a row",
       {failure("a", "down", "t1"), failure("a", "down", "t2"), failure("a", "down", "t3")},
       {"a:down:3:t3"}},
      {"another subscription in between",
       {failure("a", "down", "t1"), failure("b", "down", "t2"), failure("a", "down", "t3")},
       {"b:down:1:t2", "a:down:2:t3"}},
      {"another message", {failure("a", "down", "t1"), failure("a", "refused", "t2")},
       {"a:down:1:t1", "a:refused:1:t2"}},
      {"a download in between",
       {failure("a", "down", "t1"), entry("a", "downloaded"), failure("a", "down", "t3")},
       {"a:down:1:t1", "a:d:1:2026-03-04T05:06:07", "a:down:1:t3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QList<DownloadHistoryEntry> entries;
    for (const DownloadHistoryEntry& e : c.logged) addHistoryEntry(entries, e);
    QStringList rows;
    for (const DownloadHistoryEntry& e : entries) {
      rows << QString("%1:%2:%3:%4").arg(e.sub, e.detail).arg(e.count).arg(e.ts);
    }
    EXPECT_EQ(rows, c.rows);
  }
  // The count is kept in the file, and read back.
  qbtest::TempDir dir("qbfold");
  const QString path = QString::fromStdString(dir.str()) + "/h.json";
  QList<DownloadHistoryEntry> entries;
  for (int i = 0; i < 4; ++i) addHistoryEntry(entries, failure("a", "down", "t"));
  ASSERT_TRUE(saveHistory(path, entries));
  EXPECT_TRUE(fileBytes(path).contains("\"count\":4"));
  ASSERT_EQ(loadHistory(path).size(), 1);
  EXPECT_EQ(loadHistory(path).first().count, 4);
}

TEST(DownloadHistory, InstalledSizeSkipsLinks) {
  qbtest::TempDir dir("qbsize");
  const fs::path root = dir.path() / "install";
  qbclient::writeTree(
      root, {{"a", std::string(1000, 'a')}, {"sub/b", std::string(24, 'b')}, {"sub/deep/c", ""}});
  fs::create_symlink(root / "a", root / "link-to-file");
  fs::create_directories(dir.path() / "outside");
  qbclient::writeTree(dir.path() / "outside", {{"big", std::string(50000, 'x')}});
  fs::create_directory_symlink(dir.path() / "outside", root / "linked-folder");
  EXPECT_EQ(installedSize(QString::fromStdString(root.string())), 1024);
  EXPECT_EQ(installedSize(QString::fromStdString((dir.path() / "none").string())), 0);
}

class History : public ::testing::Test {
 protected:
  void SetUp() override {
    QSettings().clear();
    QFile::remove(downloadHistoryPath());
    member_ = QString::fromStdString(team_.token("mem"));
  }
  void TearDown() override {
    QSettings().clear();
    QFile::remove(downloadHistoryPath());
  }
  QString dirOf(const QString& name) const {
    return QString::fromStdString((work_.path() / "apps" / name.toStdString()).string());
  }
  QJsonObject sub(const QString& name, const QString& channel) const {
    QJsonObject s = qbclient::subscription(name, team_.url(), channel, dirOf(name), member_);
    s.insert("interval_seconds", 0);
    return s;
  }
  void writeConfig(const QJsonArray& subs) {
    ASSERT_TRUE(quillbeck::saveConfig(QJsonObject{{"schema_version", 2}, {"subscriptions", subs}}));
  }
  void makeWindow() {
    window_ = std::make_unique<MainWindow>(&scheduler_, &reconciler_);
    page_ = window_->page<HistoryPage>();
    table_ = page_->table();
  }
  // Every change given to the history's writer so far has been written and
  // its answer handled on the window's thread.
  void writesDone() {
    page_->writer()->flush();
    bool done = false;
    QMetaObject::invokeMethod(qApp, [&] { done = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(qbdesktop::waitFor([&] { return done; }, 30000));
  }
  bool settle(int timeoutMs = 120000) {
    return qbdesktop::waitFor(
        [this] { return scheduler_.running().isEmpty() && scheduler_.waiting().isEmpty(); },
        timeoutMs);
  }

  qbclient::ConfigDir cfg_;
  qbclient::Team team_;
  qbtest::TempDir work_{"qbhistory"};
  QString member_;
  SyncScheduler scheduler_;
  quillbeck::Reconciler reconciler_;
  std::unique_ptr<MainWindow> window_;
  HistoryPage* page_ = nullptr;
  QTableWidget* table_ = nullptr;
};

TEST_F(History, RealSyncsLeaveEntriesAndTheRunningRowFollowsTheDownload) {
  const fs::path build = work_.path() / "varn-build";
  qbclient::writeTree(build, {{"bin/tool", qbtest::randomBytes(3000000, 9)}, {"notes.txt", "v"}});
  team_.pushVarn("tools", build);
  team_.publish("alpha", "a1", {{"app", std::string(1536, 'z')}});
  QJsonObject varn = sub("v", "tools");
  varn.insert("engine", "varn");
  QJsonObject broken = sub("broken", "no-such-channel");
  writeConfig({varn, sub("a", "alpha"), broken});
  makeWindow();
  window_->navigation()->setCurrentRow(5);
  auto* subscriptions = window_->page<SubscriptionsPage>();
  subscriptions->selectSubscriptionRow("v");
  auto* bar = window_->findChild<QProgressBar*>();
  ASSERT_NE(bar, nullptr);

  // During the Varn download the History page shows the running row and the
  // inspector's bar shows the scheduler's percent.
  QStringList runningResults;
  bool barFollowed = true;
  int barChecks = 0;
  QObject::connect(&scheduler_, &SyncScheduler::statusChanged, [&] {
    const int pct = scheduler_.percentOf("v");
    if (pct < 0 || !scheduler_.isRunning("v")) return;
    ++barChecks;
    barFollowed &= !bar->isHidden() && bar->value() == pct;
    if (table_->rowCount() > 0 && table_->item(0, 0)->data(Qt::UserRole).toInt() == -1) {
      runningResults << rowCells(table_, 0).join('|');
    }
  });
  scheduler_.syncAll(true);
  ASSERT_TRUE(settle());
  ASSERT_TRUE(qbdesktop::waitFor([&] { return page_->pendingEntries() == 0; }, 30000));
  EXPECT_GT(barChecks, 0);
  EXPECT_TRUE(barFollowed);
  ASSERT_FALSE(runningResults.isEmpty());
  EXPECT_TRUE(QRegularExpression(R"(^now\|v\|tools\|\|Varn \(delta\)\|Downloading \d+%\|$)")
                  .match(runningResults.last())
                  .hasMatch())
      << str(runningResults.last());
  EXPECT_TRUE(bar->isHidden());  // no percent once the sync ended

  const QList<DownloadHistoryEntry> entries = loadHistory(downloadHistoryPath());
  ASSERT_EQ(entries.size(), 3);
  EXPECT_EQ(entries[0].sub, "v");
  EXPECT_EQ(entries[0].outcome, "downloaded");
  EXPECT_EQ(entries[0].engine, "varn");
  EXPECT_EQ(entries[0].size, 3000001);
  EXPECT_EQ(
      entries[0].build,
      quillbeck::InstallRecord::read(quillbeck::statePath(dirOf("v"), ".installed.json")).build);
  EXPECT_FALSE(entries[0].build.isEmpty());
  EXPECT_EQ(entries[1].sub, "a");
  EXPECT_EQ(entries[1].build, "a1");
  EXPECT_EQ(entries[1].engine, "wendle");
  EXPECT_EQ(entries[1].size, 1536);
  EXPECT_EQ(entries[2].outcome, "failed");
  EXPECT_EQ(entries[2].size, -1);
  EXPECT_EQ(entries[2].build, "");

  // Newest first, no running row any more.
  ASSERT_EQ(table_->rowCount(), 3);
  const QStringList newest = rowCells(table_, 0);
  EXPECT_EQ(newest.mid(1, 2), QStringList({"broken", "no-such-channel"}));
  EXPECT_EQ(newest[5], "Failed");
  EXPECT_EQ(newest[6], "");
  EXPECT_EQ(rowCells(table_, 1).mid(1),
            QStringList({"a", "alpha", "a1", "Wendle (files)", "Downloaded", "1.5 KB"}));
  EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\d \d\d:\d\d$)").match(newest[0]).hasMatch());
  EXPECT_EQ(table_->item(2, 3)->data(Qt::UserRole).toInt(), 0);
}

TEST_F(History, BlockedSyncLogsTheBuildThatWaitsWithoutASize) {
  team_.publish("game", "g1", {{"bin/game", "v1"}});
  writeConfig({sub("g", "game")});
  makeWindow();
  scheduler_.enqueue("g", false);
  ASSERT_TRUE(settle());
  QProcess holder;  // a program of the install keeps it in use
  holder.setWorkingDirectory(dirOf("g") + "/bin");
  qbtest::dieWithTest(holder);
  holder.start("sleep", {"600"});
  ASSERT_TRUE(holder.waitForStarted());
  team_.publish("game", "g2", {{"bin/game", "v2"}});
  scheduler_.enqueue("g", false);
  ASSERT_TRUE(settle());
  ASSERT_TRUE(qbdesktop::waitFor([&] { return page_->pendingEntries() == 0; }, 30000));
  holder.kill();
  holder.waitForFinished();
  const QList<DownloadHistoryEntry> entries = loadHistory(downloadHistoryPath());
  ASSERT_EQ(entries.size(), 2);
  EXPECT_EQ(entries[1].outcome, "blocked");
  EXPECT_EQ(entries[1].build, "g2");
  EXPECT_EQ(entries[1].size, -1);
  EXPECT_TRUE(entries[1].detail.contains("g2"));
  window_->navigation()->setCurrentRow(5);
  EXPECT_EQ(rowCells(table_, 0)[5], "Update waiting");
}

TEST_F(History, TableRowsAndTheTwoActions) {
  writeConfig({sub("live", "alpha")});
  QList<DownloadHistoryEntry> stored = {entry("zero", "downloaded", 0), entry("nosize", "failed"),
                                        entry("oddts", "blocked", 2048)};
  stored[2].ts = "yesterday";
  ASSERT_TRUE(saveHistory(downloadHistoryPath(), stored));
  makeWindow();
  window_->navigation()->setCurrentRow(5);
  ASSERT_EQ(table_->rowCount(), 3);
  EXPECT_EQ(rowCells(table_, 0),
            QStringList({"", "oddts", "ch", "b1", "Wendle (files)", "Update waiting", "2.0 KB"}));
  EXPECT_EQ(rowCells(table_, 1)[6], "");
  EXPECT_EQ(rowCells(table_, 2)[6], "0 B");
  QStringList headers;
  for (int c = 0; c < table_->columnCount(); ++c)
    headers << table_->horizontalHeaderItem(c)->text();
  EXPECT_EQ(headers,
            QStringList({"When", "Subscription", "Channel", "Build", "Engine", "Result", "Size"}));

  // A running download puts a row on top; its progress changes one cell.
  emit scheduler_.syncProgress("live", -1);
  ASSERT_EQ(table_->rowCount(), 4);
  EXPECT_EQ(rowCells(table_, 0),
            QStringList({"now", "live", "alpha", "", "Wendle (files)", "Downloading...", ""}));
  QTableWidgetItem* first = table_->item(0, 0);
  emit scheduler_.syncProgress("live", 42);
  EXPECT_EQ(table_->item(0, 0), first);  // not rebuilt
  EXPECT_EQ(table_->item(0, 5)->text(), "Downloading 42%");
  // A sync that ends without an entry (up to date) ends the running row too.
  emit scheduler_.syncFinished("live", false);
  EXPECT_EQ(table_->rowCount(), 3);
  EXPECT_NE(table_->item(0, 0)->data(Qt::UserRole).toInt(), -1);
  emit scheduler_.syncProgress("live", 42);
  ASSERT_EQ(table_->rowCount(), 4);

  // "Remove selected" with only the running row leaves the file alone.
  const QByteArray before = fileBytes(downloadHistoryPath());
  table_->selectRow(0);
  page_->removeSelectedHistory();
  writesDone();
  EXPECT_EQ(fileBytes(downloadHistoryPath()), before);
  // Two rows of entries go (by their index in the file), the rest stays.
  table_->clearSelection();
  table_->setSelectionMode(QAbstractItemView::MultiSelection);
  table_->selectRow(1);
  table_->selectRow(3);
  page_->removeSelectedHistory();
  writesDone();
  const QList<DownloadHistoryEntry> left = loadHistory(downloadHistoryPath());
  ASSERT_EQ(left.size(), 1);
  EXPECT_EQ(left[0].sub, "nosize");

  // "Clear all" asks first; cancelled it keeps the file, confirmed it
  // leaves "[]"; on an empty history it asks nothing.
  QString asked;
  qbdesktop::answerNextBox([&](QMessageBox* box) {
    asked = box->windowTitle() + "|" + box->text();
    box->buttons().at(1)->click();
  });
  page_->clearHistory();
  EXPECT_EQ(asked, "Clear history|Remove all download-history entries? This cannot be undone.");
  EXPECT_EQ(loadHistory(downloadHistoryPath()).size(), 1);
  qbdesktop::answerNextBox([](QMessageBox* box) { box->buttons().at(0)->click(); });
  page_->clearHistory();
  writesDone();
  EXPECT_EQ(fileBytes(downloadHistoryPath()), "[]");
  int boxes = 0;
  qbdesktop::answerNextBox([&](QMessageBox* box) {
    ++boxes;
    box->reject();
  });
  page_->clearHistory();
  EXPECT_EQ(boxes, 0);
  EXPECT_EQ(fileBytes(downloadHistoryPath()), "[]");
}

// At the window's start size a Varn build id (64 characters) and a long
// subscription name leave every column in sight, the running row's too: the
// id is elided in the middle (the whole id is its tool tip) and nothing
// needs a horizontal scroll bar.
// Syncs of two servers run side by side: each has a running row of its own,
// follows its own progress, and ends alone.
TEST_F(History, EachRunningSyncHasItsOwnRowUntilItEnds) {
  writeConfig({sub("live", "alpha"), sub("other", "beta")});
  ASSERT_TRUE(saveHistory(downloadHistoryPath(), {entry("old", "downloaded", 10)}));
  makeWindow();
  window_->navigation()->setCurrentRow(5);
  emit scheduler_.syncProgress("live", 10);
  emit scheduler_.syncProgress("other", -1);
  ASSERT_EQ(table_->rowCount(), 3);
  EXPECT_EQ(rowCells(table_, 0), QStringList({"now", "live", "alpha", "", "Wendle (files)",
                                              "Downloading 10%", ""}));
  EXPECT_EQ(rowCells(table_, 1), QStringList({"now", "other", "beta", "", "Wendle (files)",
                                              "Downloading...", ""}));
  QTableWidgetItem* first = table_->item(0, 0);
  emit scheduler_.syncProgress("other", 55);
  emit scheduler_.syncProgress("live", 20);
  EXPECT_EQ(table_->item(0, 0), first);  // not rebuilt
  EXPECT_EQ(table_->item(0, 5)->text(), "Downloading 20%");
  EXPECT_EQ(table_->item(1, 5)->text(), "Downloading 55%");
  EXPECT_EQ(page_->runningDownloads(), QStringList({"live", "other"}));

  // One ends with an entry, the other without: each takes only its own row.
  emit scheduler_.downloadLogged("live", "failed", "no answer", QString(), QString());
  writesDone();
  ASSERT_EQ(table_->rowCount(), 3);
  EXPECT_EQ(rowCells(table_, 0).mid(1, 1), QStringList({"other"}));
  EXPECT_EQ(rowCells(table_, 0)[5], "Downloading 55%");
  EXPECT_EQ(rowCells(table_, 1).mid(1, 1), QStringList({"live"}));
  EXPECT_EQ(rowCells(table_, 1)[5], "Failed");
  emit scheduler_.syncFinished("other", false);
  EXPECT_TRUE(page_->runningDownloads().isEmpty());
  ASSERT_EQ(table_->rowCount(), 2);
  EXPECT_NE(table_->item(0, 0)->data(Qt::UserRole).toInt(), -1);
}

TEST_F(History, AtTheStartSizeLongBuildIdsLeaveEveryColumnInSight) {
  const QString id = QString("0123456789abcdef").repeated(4);
  const QString longName = "a-subscription-with-a-rather-long-name";
  writeConfig({sub(longName, "alpha")});
  QList<DownloadHistoryEntry> stored = {entry("short", "downloaded", 123456789),
                                        entry(longName, "downloaded", 2048)};
  stored[1].build = id;
  stored[1].engine = "varn";
  ASSERT_TRUE(saveHistory(downloadHistoryPath(), stored));
  makeWindow();
  window_->resize(820, 480);
  window_->show();
  window_->navigation()->setCurrentRow(5);
  page_->onSyncProgress(longName, 100, true);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return table_->isVisible(); }, 10000));
  QCoreApplication::processEvents();
  ASSERT_EQ(table_->rowCount(), 3);
  ASSERT_EQ(table_->item(0, 5)->text(), "Downloading 100%");
  ASSERT_EQ(table_->item(1, 3)->text(), id);

  const QHeaderView* header = table_->horizontalHeader();
  const int room = table_->viewport()->width();
  EXPECT_LE(header->length(), room);
  EXPECT_FALSE(table_->horizontalScrollBar()->isVisible());
  // Columns 4 to 6 (Engine, Result, Size) show their whole texts inside
  // the view.
  for (int column : {0, 4, 5, 6}) {
    SCOPED_TRACE(column);
    EXPECT_LE(header->sectionViewportPosition(column) + header->sectionSize(column), room);
    for (int row = 0; row < table_->rowCount(); ++row) {
      EXPECT_GT(header->sectionSize(column),
                table_->fontMetrics().horizontalAdvance(table_->item(row, column)->text()))
          << str(table_->item(row, column)->text());
    }
  }
  // The build id does not fit: it is elided in the middle, both ends shown.
  const int buildWidth = header->sectionSize(3);
  EXPECT_LT(buildWidth, table_->fontMetrics().horizontalAdvance(id));
  EXPECT_GT(buildWidth, table_->fontMetrics().horizontalAdvance("0123…cdef"));
  EXPECT_EQ(table_->textElideMode(), Qt::ElideMiddle);
  EXPECT_EQ(table_->item(1, 3)->toolTip(), id);
  EXPECT_EQ(table_->item(1, 1)->toolTip(), longName);
}

TEST_F(History, LoggingAtTheCapDropsTheOldestAndShowsTheNewFirst) {
  writeConfig({});
  QList<DownloadHistoryEntry> full;
  for (int i = 0; i < 500; ++i) full.append(entry(QString("old%1").arg(i), "failed"));
  ASSERT_TRUE(saveHistory(downloadHistoryPath(), full));
  makeWindow();
  window_->navigation()->setCurrentRow(5);
  emit scheduler_.downloadLogged("gone", "failed", "subscription 'gone' is incomplete", "", "");
  writesDone();
  const QList<DownloadHistoryEntry> entries = loadHistory(downloadHistoryPath());
  ASSERT_EQ(entries.size(), 500);
  EXPECT_EQ(entries.first().sub, "old1");
  EXPECT_EQ(entries.last().sub, "gone");
  EXPECT_EQ(entries.last().engine, "wendle");  // a subscription that no longer exists
  EXPECT_EQ(entries.last().channel, "");
  EXPECT_EQ(table_->rowCount(), 500);
  EXPECT_EQ(table_->item(0, 1)->text(), "gone");
  EXPECT_EQ(table_->item(0, 0)->data(Qt::UserRole).toInt(), 499);
}

TEST_F(History, SizeWalksRunAsideAndEntriesKeepTheirOrder) {
  qbclient::writeTree(str(dirOf("d")), {{"a", std::string(3000, 'a')}, {"b/c", "12345"}});
  writeConfig({sub("d", "alpha")});
  makeWindow();
  emit scheduler_.downloadLogged("d", "downloaded", "one", "", "");
  emit scheduler_.downloadLogged("x", "failed", "two", "", "");
  EXPECT_EQ(page_->pendingEntries(), 2);  // the walk's answer comes through the event loop
  ASSERT_TRUE(qbdesktop::waitFor([&] { return page_->pendingEntries() == 0; }, 30000));
  QList<DownloadHistoryEntry> entries = loadHistory(downloadHistoryPath());
  ASSERT_EQ(entries.size(), 2);
  EXPECT_EQ(entries[0].detail, "one");
  EXPECT_EQ(entries[0].size, 3005);
  EXPECT_EQ(entries[1].detail, "two");

  // Quitting while a walk runs still writes the entry, with its size.
  emit scheduler_.downloadLogged("d", "downloaded", "three", "", "");
  window_.reset();
  entries = loadHistory(downloadHistoryPath());
  ASSERT_EQ(entries.size(), 3);
  EXPECT_EQ(entries[2].detail, "three");
  EXPECT_EQ(entries[2].size, 3005);
}

// Every write of the history runs on its own thread: while a write is held
// up (a busy disk), the window answers as fast as it does idle, and the
// syncs that failed meanwhile the same way land as one row.
TEST_F(History, TheWindowAnswersWhileAWriteOfTheHistoryIsHeldUp) {
  writeConfig({});
  makeWindow();
  window_->navigation()->setCurrentRow(5);
  qbdesktop::EventLoopProbe probe;
  ASSERT_TRUE(probe.listening());
  ASSERT_TRUE(qbdesktop::waitFor([&] { return probe.rounds() >= 20; }, 60000));
  const int idleMs = probe.slowestMs();
  // Far beyond what this machine's own delays give an idle window.
  const int holdMs = std::max(3000, 20 * idleMs);
  std::atomic<int> held{0};
  std::atomic<bool> release{false};
  page_->writer()->beforeWrite = [&] {
    ++held;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(holdMs);
    while (!release && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  probe.reset();
  const QString why = "'demo': could not reach http://127.0.0.1:9/ - Connection refused";
  for (int i = 0; i < 3; ++i) emit scheduler_.downloadLogged("demo", "failed", why, "", "");
  ASSERT_TRUE(qbdesktop::waitFor([&] { return held >= 1 && probe.rounds() >= 20; }, 60000));
  const int heldMs = probe.slowestMs();
  release = true;
  writesDone();
  EXPECT_LT(heldMs, holdMs / 2) << "idle: " << idleMs << " ms";
  EXPECT_EQ(page_->pendingEntries(), 0);
  const QList<DownloadHistoryEntry> entries = loadHistory(downloadHistoryPath());
  ASSERT_EQ(entries.size(), 1);
  EXPECT_EQ(entries[0].count, 3);
  ASSERT_EQ(table_->rowCount(), 1);
  EXPECT_EQ(rowCells(table_, 0)[5], "Failed (3 times)");
}

// A build that waits for a running program is named in the history once,
// as the build that waits; an entry names the engine the sync used, also
// on a subscription's first sync, before config.json names one.
TEST_F(History, AWaitingBuildIsLoggedOnceByItsIdAndEachEntryNamesTheSyncsEngine) {
  const fs::path build = work_.path() / "varn-build";
  qbclient::writeTree(build, {{"bin/tool", "varn tool"}});
  team_.pushVarn("tools", build);
  team_.publish("alpha", "a1", {{"app", "one"}});
  writeConfig({sub("v", "tools"), sub("a", "alpha")});  // neither names its engine
  makeWindow();
  scheduler_.syncAll(true);
  ASSERT_TRUE(settle());
  ASSERT_TRUE(qbdesktop::waitFor([&] { return page_->pendingEntries() == 0; }, 30000));
  QList<DownloadHistoryEntry> entries = loadHistory(downloadHistoryPath());
  ASSERT_EQ(entries.size(), 2);
  EXPECT_EQ(entries[0].sub, "v");
  EXPECT_EQ(entries[0].engine, "varn");
  EXPECT_EQ(entries[1].engine, "wendle");

  // A program works in a's folder: every sync of a new build is blocked.
  qbtest::BackgroundProcess holder({"/bin/sleep", "600"}, str(dirOf("a")));
  ASSERT_TRUE(holder.started());
  const auto blockedSyncs = [&](int count) {
    for (int i = 0; i < count; ++i) {
      scheduler_.enqueue("a", false);
      if (!settle()) return false;
    }
    return qbdesktop::waitFor([&] { return page_->pendingEntries() == 0; }, 30000);
  };
  team_.publish("alpha", "a2", {{"app", "two"}});
  ASSERT_TRUE(blockedSyncs(3));
  team_.publish("alpha", "a3", {{"app", "three"}});
  ASSERT_TRUE(blockedSyncs(2));
  entries = loadHistory(downloadHistoryPath());
  ASSERT_EQ(entries.size(), 4);
  for (int i : {2, 3}) {
    EXPECT_EQ(entries[i].sub, "a");
    EXPECT_EQ(entries[i].outcome, "blocked");
    EXPECT_EQ(entries[i].engine, "wendle");
    EXPECT_EQ(entries[i].size, -1);
  }
  EXPECT_EQ(entries[2].build, "a2");
  EXPECT_EQ(entries[3].build, "a3");
  EXPECT_EQ(quillbeck::installedBuild(dirOf("a")), "a1");
  EXPECT_EQ(rowCells(table_, 0).mid(1, 5),
            QStringList({"a", "alpha", "a3", "Wendle (files)", "Update waiting"}));

  // A sync that fails in between (the token refused for a while) changes
  // nothing of what waits: the same build is not logged again after it.
  const auto setToken = [](const QString& token) {
    ASSERT_TRUE(quillbeck::ConfigStore().update([&](quillbeck::Config& config) {
      config.findSubscription("a")->token = token;
      return true;
    }));
  };
  const QString token = quillbeck::ConfigStore().read().findSubscription("a")->token;
  setToken("not-a-token");
  scheduler_.enqueue("a", false);
  ASSERT_TRUE(settle());
  setToken(token);
  ASSERT_TRUE(blockedSyncs(2));
  entries = loadHistory(downloadHistoryPath());
  ASSERT_EQ(entries.size(), 5);
  EXPECT_EQ(entries[4].outcome, "failed");
}

// Something at the history's name that takes no write (a folder, a pipe, a
// full disk): the page says why, the entries logged meanwhile are kept and
// written once it can be, and "Clear all" tells why nothing was cleared.
TEST_F(History, AHistoryThatCannotBeWrittenIsNamedAndLosesNothing) {
  writeConfig({});
  const QString path = downloadHistoryPath();
  struct Case {
    const char* name;
    std::function<void()> block;    // makes the history unwritable
    std::function<void()> unblock;  // and writable again
    QString why;                    // the system's reason, as the page names it
    QStringList before;             // what the history held before
  };
  std::unique_ptr<qbtest::FileSizeLimit> full;
  const Case cases[] = {
      {"folder",
       [&] { ASSERT_TRUE(QDir().mkpath(path)); },
       [&] { ASSERT_TRUE(QDir(path).removeRecursively()); },
       "not a regular file",
       {}},
      {"pipe",
       [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0); },
       [&] { ASSERT_TRUE(QFile::remove(path)); },
       "not a regular file",
       {}},
      // Not even "[]" fits.
      {"full disk",
       [&] { full = std::make_unique<qbtest::FileSizeLimit>(1); },
       [&] { full.reset(); },
       "File too large",
       {"kept"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(path);
    if (!c.before.isEmpty()) {
      ASSERT_TRUE(saveHistory(path, {entry("kept", "failed")}));
    }
    makeWindow();
    window_->navigation()->setCurrentRow(5);
    auto* notice = page_->findChild<QLabel*>("historyNotice");
    ASSERT_NE(notice, nullptr);
    EXPECT_FALSE(notice->isVisibleTo(page_));
    c.block();
    emit scheduler_.downloadLogged("one", "failed", "first", "", "");
    emit scheduler_.downloadLogged("two", "failed", "second", "", "");
    writesDone();
    EXPECT_TRUE(page_->saveProblem().contains(c.why)) << str(page_->saveProblem());
    EXPECT_TRUE(page_->saveProblem().contains(QDir::toNativeSeparators(path)))
        << str(page_->saveProblem());
    EXPECT_TRUE(notice->isVisibleTo(page_));
    EXPECT_EQ(notice->text(), "The download history could not be saved: " + page_->saveProblem());
    EXPECT_EQ(page_->pendingEntries(), 2);

    // Clear all changes nothing, and says why (after its question, when the
    // history could be read).
    QStringList boxes;
    std::function<void(QMessageBox*)> answer = [&](QMessageBox* shown) {
      boxes << shown->windowTitle() + "|" + shown->text();
      for (QAbstractButton* button : shown->buttons()) {
        if (button->text() == "Clear all") {
          qbdesktop::answerNextBox(answer);
          button->click();
          return;
        }
      }
      shown->button(QMessageBox::Ok)->click();
    };
    qbdesktop::answerNextBox(answer);
    page_->clearHistory();
    writesDone();
    ASSERT_FALSE(boxes.isEmpty());
    EXPECT_TRUE(boxes.last().startsWith("Clear history|The download history was not changed: "))
        << str(boxes.join(" / "));
    EXPECT_TRUE(boxes.last().contains(c.why)) << str(boxes.last());
    EXPECT_EQ(loadHistory(path).size(), c.before.size());
    EXPECT_EQ(page_->pendingEntries(), 2);

    // Once the history can be written, the next entry brings the kept ones.
    c.unblock();
    emit scheduler_.downloadLogged("three", "failed", "third", "", "");
    writesDone();
    EXPECT_EQ(page_->pendingEntries(), 0);
    EXPECT_TRUE(page_->saveProblem().isEmpty());
    EXPECT_FALSE(notice->isVisibleTo(page_));
    QStringList subs;
    for (const DownloadHistoryEntry& e : loadHistory(path)) subs << e.sub;
    EXPECT_EQ(subs, c.before + QStringList({"one", "two", "three"}));
    window_.reset();
  }
}

}  // namespace
