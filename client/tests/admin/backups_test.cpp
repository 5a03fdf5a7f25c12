// The Storage tab's Backups section against the real server, which runs the
// backups itself into the test S3 server: setting them up in either mode
// with the key shown once, "Back up now" with its follow-up reloads until
// the server's run has ended, the schedule, forgetting and the server's
// refusal to set up again over the old key file, and how the status and the
// snapshot list read the server's answer.
#include <QCheckBox>
#include <QDialog>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTimeEdit>

#include <atomic>

#include "client_testing.h"
#include "desktop_testing.h"
#include "standin_http.h"
#include "storage_fixture.h"

namespace qbadmin {
namespace {

class Backups : public StorageTest {
 protected:
  // Answers the set-up's first dialog with the mode ("shared" or
  // "separate"); with "separate" the credentials dialog gets this bucket.
  // The key dialog's text is kept in key.
  void setUpThroughTheDialogs(MainWindow& window, const QString& mode, const QString& bucket,
                              QString* key) {
    onModal([=, this](QWidget* choose) {
      EXPECT_EQ(choose->windowTitle(), "Set up backups");
      if (mode == "separate") {
        for (QRadioButton* radio : choose->findChildren<QRadioButton*>())
          if (radio->text().startsWith("A separate bucket")) radio->setChecked(true);
        onModal(
            [=, this](QWidget* credentials) {
              EXPECT_EQ(credentials->windowTitle(), "Backup bucket");
              CredentialFields fields(credentials);
              EXPECT_EQ(fields.provider->currentText(), "Cloudflare R2");
              fields.fill(motoEndpoint(), "us-east-1", bucket, "AKIABACKUP5678", "backup-secret");
              answerKey(key, credentials);
              EXPECT_TRUE(clickButton(credentials, "Set up"));
            },
            choose);
      } else {
        answerKey(key, choose);
      }
      EXPECT_TRUE(clickButton(choose, "Continue"));
    });
    storageControl<QPushButton>(window, "backupSetup")->click();
    ASSERT_TRUE(settle());
  }

  void answerKey(QString* key, QWidget* after) {
    onModal(
        [key](QWidget* dialog) {
          EXPECT_EQ(dialog->windowTitle(), "Backup encryption key");
          auto* box = dialog->findChild<QPlainTextEdit*>();
          ASSERT_NE(box, nullptr);
          *key = box->toPlainText();
          EXPECT_TRUE(box->isReadOnly());
          EXPECT_TRUE(clickButton(dialog, "Copy message"));
          EXPECT_TRUE(clickButton(dialog, "Close"));
        },
        after);
  }

  QStringList notes(const QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->data(Qt::UserRole + 2).toString();
    return out;
  }
};

TEST_F(Backups, SharedSetUpThenBackUpNowListsTheSnapshotAndStopsPolling) {
  const QString buildBucket = connectBuildBucket();
  // The window talks to the server through a counting proxy.
  qbdesktop::DelayingProxy proxy(portOf(team_.url()), 0);
  writeServers({{q(proxy.url()), q(team_.adminToken())}});
  auto window = makeWindow();
  clickAdminTab(*window, kStorageTab);
  ASSERT_TRUE(openAdmin(*window));

  EXPECT_EQ(storageControl<QLabel>(*window, "backupStatus")->text(), "Backups: not set up.");
  EXPECT_FALSE(storageControl<QPushButton>(*window, "backupSetup")->isHidden());
  EXPECT_TRUE(storageControl<QPushButton>(*window, "backupForget")->isHidden());
  EXPECT_FALSE(storageControl<QPushButton>(*window, "backupNow")->isEnabled());
  EXPECT_FALSE(storageControl<QPushButton>(*window, "backupApply")->isEnabled());

  QString key;
  setUpThroughTheDialogs(*window, "shared", {}, &key);
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(key).hasMatch()) << key.toStdString();
  // The key is kept nowhere in the client.
  EXPECT_FALSE(QString::fromUtf8(qbdesktop::fileBytes(cfg_.file())).contains(key));
  EXPECT_EQ(storageControl<QLabel>(*window, "backupStatus")->text(),
            "<b>Backups go to:</b> S3-compatible storage, bucket " + buildBucket +
                " under backups/ (your build-storage bucket)<br><b>Last backup:</b> never");
  EXPECT_EQ(itemTexts(storageControl<QListWidget>(*window, "backupSnapshots")),
            QStringList({"(no snapshots yet)"}));
  EXPECT_TRUE(storageControl<QPushButton>(*window, "backupSetup")->isHidden());
  EXPECT_FALSE(storageControl<QPushButton>(*window, "backupForget")->isHidden());
  EXPECT_TRUE(storageControl<QPushButton>(*window, "backupNow")->isEnabled());

  storageControl<QPushButton>(*window, "backupNow")->click();
  ASSERT_TRUE(settle());
  const QString started = storageControl<QLabel>(*window, "backupStatus")->text();
  const QRegularExpressionMatch m =
      QRegularExpression(
          "^<b>Backup started:</b> (snap-\\d{8}-\\d{6}) &mdash; running on the "
          "server…$")
          .match(started);
  ASSERT_TRUE(m.hasMatch()) << started.toStdString();
  const QString snapshot = m.captured(1);
  EXPECT_FALSE(storageControl<QPushButton>(*window, "backupNow")->isEnabled());

  // The follow-up reloads bring the finished run without anyone asking.
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] {
        return itemTexts(storageControl<QListWidget>(*window, "backupSnapshots"))
                   .contains(snapshot) &&
               storageControl<QPushButton>(*window, "backupNow")->isEnabled();
      },
      90000))
      << storageControl<QLabel>(*window, "backupStatus")->text().toStdString();
  EXPECT_TRUE(storageControl<QLabel>(*window, "backupStatus")
                  ->text()
                  .contains("<br><b>Last backup:</b> " + snapshot + " &mdash; ok ("))
      << storageControl<QLabel>(*window, "backupStatus")->text().toStdString();
  EXPECT_FALSE(
      storageControl<QLabel>(*window, "backupStatus")->text().contains("a backup is running"));
  const QStringList itemNotes = notes(storageControl<QListWidget>(*window, "backupSnapshots"));
  ASSERT_EQ(itemNotes.size(), 1);
  EXPECT_TRUE(QRegularExpression("^\\d+ files, [0-9.]+ [KMG]?B$").match(itemNotes[0]).hasMatch())
      << itemNotes[0].toStdString();

  // Once the server reports no run, no further reload is scheduled: the
  // longest follow-up interval passes without a request.
  const auto backupReads = [&] {
    int n = 0;
    for (const std::string& line : proxy.requestLines())
      n += line.rfind("GET /api/backups ", 0) == 0;
    return n;
  };
  const int reads = backupReads();
  EXPECT_GE(reads, 3);  // the set-up's, the first follow-up's, and the one that saw the end
  qbdesktop::waitFor([] { return false; }, 4500);
  EXPECT_EQ(backupReads(), reads);

  // A second snapshot comes out on top.
  storageControl<QPushButton>(*window, "backupNow")->click();
  ASSERT_TRUE(settle());
  const QString second = QRegularExpression("snap-\\d{8}-\\d{6}")
                             .match(storageControl<QLabel>(*window, "backupStatus")->text())
                             .captured(0);
  ASSERT_FALSE(second.isEmpty());
  ASSERT_NE(second, snapshot);
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] {
        return itemTexts(storageControl<QListWidget>(*window, "backupSnapshots"))
                   .contains(second) &&
               storageControl<QPushButton>(*window, "backupNow")->isEnabled();
      },
      90000));
  EXPECT_EQ(itemTexts(storageControl<QListWidget>(*window, "backupSnapshots")),
            QStringList({second, snapshot}));
}

TEST_F(Backups, ScheduleIsSavedAndConfirmed) {
  connectBuildBucket();
  ASSERT_EQ(team_.call("POST", "/api/backup/init", R"({"mode":"shared"})").status, 200);
  auto window = adminWindow(kStorageTab);
  EXPECT_FALSE(storageControl<QCheckBox>(*window, "backupDaily")->isChecked());
  EXPECT_FALSE(storageControl<QTimeEdit>(*window, "backupTime")->isEnabled());
  EXPECT_EQ(storageControl<QSpinBox>(*window, "backupKeep")->text(), "all");

  struct Case {
    bool daily;
    QTime time;
    int keep;
    QString dailyAt;
    QString confirmation;
  };
  const std::vector<Case> cases = {
      {true, QTime(4, 30), 5, "04:30", "daily at 04:30, keep 5"},
      {false, QTime(4, 30), 0, "", "off"},
      {true, QTime(23, 5), 0, "23:05", "daily at 23:05, keep 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.confirmation.toStdString());
    storageControl<QCheckBox>(*window, "backupDaily")->setChecked(c.daily);
    EXPECT_EQ(storageControl<QTimeEdit>(*window, "backupTime")->isEnabled(), c.daily);
    storageControl<QTimeEdit>(*window, "backupTime")->setTime(c.time);
    storageControl<QSpinBox>(*window, "backupKeep")->setValue(c.keep);
    storageControl<QPushButton>(*window, "backupApply")->click();
    ASSERT_TRUE(settle());
    const QJsonObject schedule = serverJson("/api/backups").value("schedule").toObject();
    EXPECT_EQ(schedule.value("daily_at").toString(), c.dailyAt);
    EXPECT_EQ(schedule.value("keep").toInt(-1), c.keep);
    EXPECT_TRUE(storageControl<QLabel>(*window, "backupStatus")
                    ->text()
                    .endsWith("<br><b>Schedule saved:</b> " + c.confirmation))
        << storageControl<QLabel>(*window, "backupStatus")->text().toStdString();
  }

  // A fresh window reads the schedule back.
  auto second = adminWindow(kStorageTab);
  EXPECT_TRUE(storageControl<QCheckBox>(*second, "backupDaily")->isChecked());
  EXPECT_EQ(storageControl<QTimeEdit>(*second, "backupTime")->time(), QTime(23, 5));
  EXPECT_TRUE(storageControl<QTimeEdit>(*second, "backupTime")->isEnabled());
}

// Another admin changes the schedule while this console shows it: the
// server refuses the console's Apply, the box says so and the tab shows the
// schedule as it is now; Apply then sends only the member the person
// changed, and Apply with nothing changed sends nothing.
TEST_F(Backups, ApplySendsOnlyWhatThePersonChangedOverAnotherAdminsChange) {
  connectBuildBucket();
  ASSERT_EQ(team_.call("POST", "/api/backup/init", R"({"mode":"shared"})").status, 200);
  ASSERT_EQ(team_.call("PUT", "/api/backup/config", R"({"daily_at":"03:00","keep":5})").status,
            200);
  qbdesktop::DelayingProxy proxy(portOf(team_.url()), 0);
  writeServers({{q(proxy.url()), q(team_.adminToken())}});
  auto window = makeWindow();
  clickAdminTab(*window, kStorageTab);
  ASSERT_TRUE(openAdmin(*window));
  ASSERT_EQ(storageControl<QTimeEdit>(*window, "backupTime")->time(), QTime(3, 0));
  const auto puts = [&] {
    QStringList lines;
    for (const std::string& line : proxy.requestLines())
      if (line.rfind("PUT ", 0) == 0) lines << q(line);
    return lines;
  };

  // The other admin moves the time; this console changes keep and is told.
  ASSERT_EQ(team_.call("PUT", "/api/backup/config", R"({"daily_at":"05:30"})").status, 200);
  storageControl<QSpinBox>(*window, "backupKeep")->setValue(7);
  QString title, text;
  qbdesktop::answerNextBox([&](QMessageBox* box) {
    title = box->windowTitle();
    text = box->text();
    box->button(QMessageBox::Ok)->click();
  });
  storageControl<QPushButton>(*window, "backupApply")->click();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !title.isEmpty(); }, 20000));
  ASSERT_TRUE(settle());
  EXPECT_EQ(title, "Backup schedule");
  EXPECT_TRUE(text.contains("Nothing was saved.")) << text.toStdString();
  QJsonObject schedule = serverJson("/api/backups").value("schedule").toObject();
  EXPECT_EQ(schedule.value("daily_at").toString(), "05:30");
  EXPECT_EQ(schedule.value("keep").toInt(), 5);
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] { return storageControl<QTimeEdit>(*window, "backupTime")->time() == QTime(5, 30); },
      20000));
  EXPECT_EQ(storageControl<QSpinBox>(*window, "backupKeep")->value(), 5);

  // Saved again over what the tab shows now: only keep goes.
  storageControl<QSpinBox>(*window, "backupKeep")->setValue(7);
  storageControl<QPushButton>(*window, "backupApply")->click();
  ASSERT_TRUE(settle());
  schedule = serverJson("/api/backups").value("schedule").toObject();
  EXPECT_EQ(schedule.value("daily_at").toString(), "05:30");
  EXPECT_EQ(schedule.value("keep").toInt(), 7);
  EXPECT_TRUE(storageControl<QLabel>(*window, "backupStatus")
                  ->text()
                  .endsWith("<br><b>Schedule saved:</b> daily at 05:30, keep 7"))
      << storageControl<QLabel>(*window, "backupStatus")->text().toStdString();

  // The other admin turns the schedule off; Apply as shown sends nothing.
  ASSERT_EQ(team_.call("PUT", "/api/backup/config", R"({"daily_at":""})").status, 200);
  storageControl<QPushButton>(*window, "backupApply")->click();
  ASSERT_TRUE(settle());
  schedule = serverJson("/api/backups").value("schedule").toObject();
  EXPECT_EQ(schedule.value("daily_at").toString(), "");
  EXPECT_EQ(puts(), QStringList({"PUT /api/backup/config HTTP/1.1",
                                 "PUT /api/backup/config HTTP/1.1"}));
  // The tab read the schedule again.
  EXPECT_FALSE(storageControl<QCheckBox>(*window, "backupDaily")->isChecked());
}

// A second quick press of Apply never sends the version the first press
// replaced: the button waits for the save and the read after it, and the
// person is never told that another admin saved meanwhile.
TEST_F(Backups, ASecondQuickApplyIsNotRefusedAsAnotherAdminsChange) {
  connectBuildBucket();
  ASSERT_EQ(team_.call("POST", "/api/backup/init", R"({"mode":"shared"})").status, 200);
  ASSERT_EQ(team_.call("PUT", "/api/backup/config", R"({"daily_at":"03:00","keep":5})").status,
            200);
  auto window = adminWindow(kStorageTab);
  ASSERT_EQ(storageControl<QSpinBox>(*window, "backupKeep")->value(), 5);
  auto* apply = storageControl<QPushButton>(*window, "backupApply");

  BoxWatch boxes(true);
  storageControl<QSpinBox>(*window, "backupKeep")->setValue(7);
  apply->click();
  apply->click();  // before the first press is answered
  ASSERT_TRUE(settle());
  EXPECT_EQ(boxes.seen, QStringList());
  EXPECT_EQ(serverJson("/api/backups").value("schedule").toObject().value("keep").toInt(), 7);
  EXPECT_TRUE(apply->isEnabled());
  EXPECT_TRUE(storageControl<QLabel>(*window, "backupStatus")
                  ->text()
                  .endsWith("<br><b>Schedule saved:</b> daily at 03:00, keep 7"));

  // The next save names the version the first one left.
  storageControl<QSpinBox>(*window, "backupKeep")->setValue(9);
  apply->click();
  ASSERT_TRUE(settle());
  EXPECT_EQ(boxes.seen, QStringList());
  EXPECT_EQ(serverJson("/api/backups").value("schedule").toObject().value("keep").toInt(), 9);
}

// Forget backups removes only the settings the tab read: over settings
// another admin changed while the question was up it is refused, and they
// stay.
TEST_F(Backups, ForgetOverAnotherAdminsChangeIsRefused) {
  connectBuildBucket();
  ASSERT_EQ(team_.call("POST", "/api/backup/init", R"({"mode":"shared"})").status, 200);
  auto window = adminWindow(kStorageTab);
  ASSERT_FALSE(storageControl<QPushButton>(*window, "backupForget")->isHidden());
  BoxWatch boxes(true);
  onModal([&](QWidget* modal) {
    ASSERT_EQ(otherAdmin("PUT", "/api/backup/config", R"({"daily_at":"06:45"})").status, 200);
    qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Yes)->click();
  });
  storageControl<QPushButton>(*window, "backupForget")->click();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return boxes.boxed; }, 20000));
  ASSERT_TRUE(settle());
  ASSERT_EQ(boxes.seen.size(), 1);
  EXPECT_TRUE(boxes.seen[0].startsWith("Forget backups|the backup settings changed since"))
      << boxes.seen[0].toStdString();
  EXPECT_TRUE(serverJson("/api/backups").value("configured").toBool());
  // The tab shows the schedule as it is now.
  EXPECT_TRUE(qbdesktop::waitFor(
      [&] { return storageControl<QTimeEdit>(*window, "backupTime")->time() == QTime(6, 45); },
      20000));
}

// A server that gives the settings a version has it named in each save;
// when another admin saved meanwhile, the box says so, nothing is saved and
// the tab shows the settings as they are now.
TEST_F(Backups, SavesNameTheVersionReadAndAStaleOneIsExplained) {
  std::atomic<int> version{1};
  qbclient::StandInHttp server([&version](const qbclient::HttpExchange& e) {
    const std::string etag = "v" + std::to_string(version.load());
    if (e.path == "/api/me")
      return qbclient::HttpReply(200, R"({"name":"alice","role":"admin","groups":[]})");
    if (e.method == "GET" && e.path == "/api/storage")
      return qbclient::HttpReply(200, R"({"configured":true,"endpoint":"https://s3.example.com",)"
                                      R"("region":"us-east-1","bucket":"b","access_key_hint":"AK",)"
                                      R"("etag":")" + etag + R"("})");
    if (e.method == "GET" && e.path == "/api/backups")
      return qbclient::HttpReply(200, R"({"configured":true,"bucket":"b","endpoint":"https://s3.)"
                                      R"(example.com","prefix":"backups/","shared":true,)"
                                      R"("schedule":{"daily_at":"03:00","keep":5},)"
                                      R"("snapshots":[],"etag":")" + etag + R"("})");
    if (e.method == "PUT" && e.header("if-match") != "\"" + etag + "\"")
      return qbclient::HttpReply(
          412, R"({"error":"the settings changed since they were read - reload them and try again"})");
    return qbclient::HttpReply(200, R"({"daily_at":"03:00","keep":9})");
  });
  writeServers({{q(server.url()), "tok"}});
  auto window = makeWindow();
  clickAdminTab(*window, kStorageTab);
  ASSERT_TRUE(openAdmin(*window));
  const auto lastPut = [&] {
    qbclient::HttpExchange put;
    for (const qbclient::HttpExchange& e : server.requests())
      if (e.method == "PUT") put = e;
    return put;
  };

  // Saved over the version read.
  storageControl<QSpinBox>(*window, "backupKeep")->setValue(9);
  storageControl<QPushButton>(*window, "backupApply")->click();
  ASSERT_TRUE(settle());
  EXPECT_EQ(lastPut().path, "/api/backup/config");
  EXPECT_EQ(lastPut().header("if-match"), "\"v1\"");
  EXPECT_EQ(lastPut().body, R"({"keep":9})");

  // Another admin saved meanwhile: the backup schedule and the bucket.
  struct Case {
    const char* what;
    std::function<void()> save;
    QString title;
  };
  const Case cases[] = {
      {"the schedule",
       [&] {
         storageControl<QSpinBox>(*window, "backupKeep")->setValue(3);
         storageControl<QPushButton>(*window, "backupApply")->click();
       },
       "Backup schedule"},
      {"the bucket",
       [&] {
         onModal([this](QWidget* dialog) {
           CredentialFields(dialog).fill(motoEndpoint(), "us-east-1", "other", "AK2", "secret");
           EXPECT_TRUE(clickButton(dialog, "Connect"));
         });
         storageControl<QPushButton>(*window, "storageConnectS3")->click();
       },
       "Connect storage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++version;
    QString text, title;
    qbdesktop::answerNextBox([&](QMessageBox* box) {
      text = box->text();
      title = box->windowTitle();
      box->button(QMessageBox::Ok)->click();
    });
    c.save();
    ASSERT_TRUE(settle());
    ASSERT_TRUE(qbdesktop::waitFor([&] { return !title.isEmpty(); }, 20000));
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(text,
              "the settings changed since they were read - reload them and try again\n\nAnother "
              "admin saved it meanwhile.\n\nNothing was saved. The tab shows the settings as "
              "they are now: check them and save again.");
    EXPECT_EQ(lastPut().header("if-match"), "\"v" + std::to_string(version - 1) + "\"");
    // Read again: the next save names the version as it is now.
    ASSERT_TRUE(settle());
  }
  storageControl<QSpinBox>(*window, "backupKeep")->setValue(4);
  storageControl<QPushButton>(*window, "backupApply")->click();
  ASSERT_TRUE(settle());
  EXPECT_EQ(lastPut().header("if-match"), "\"v3\"");
  EXPECT_EQ(lastPut().body, R"({"keep":4})");
}

TEST_F(Backups, ForgetThenSetUpAgainIsRefusedByTheServer) {
  connectBuildBucket();
  auto window = adminWindow(kStorageTab);
  QString key;
  setUpThroughTheDialogs(*window, "shared", {}, &key);
  ASSERT_EQ(key.size(), 64);

  answerBox(QMessageBox::No, nullptr);
  storageControl<QPushButton>(*window, "backupForget")->click();
  ASSERT_TRUE(settle());
  EXPECT_TRUE(serverJson("/api/backups").value("configured").toBool());

  QString question, title;
  answerBox(QMessageBox::Yes, &question, &title);
  storageControl<QPushButton>(*window, "backupForget")->click();
  ASSERT_TRUE(settle());
  EXPECT_EQ(title, "Forget backups");
  EXPECT_FALSE(serverJson("/api/backups").value("configured").toBool());
  EXPECT_EQ(storageControl<QLabel>(*window, "backupStatus")->text(), "Backups: not set up.");
  EXPECT_FALSE(storageControl<QPushButton>(*window, "backupSetup")->isHidden());

  // The key file stays in the data directory, so the server refuses.
  QString text;
  onModal([&](QWidget* choose) {
    answerBox(QMessageBox::Ok, &text, &title);
    EXPECT_TRUE(clickButton(choose, "Continue"));
  });
  storageControl<QPushButton>(*window, "backupSetup")->click();
  ASSERT_TRUE(settle());
  EXPECT_EQ(title, "Set up backups");
  EXPECT_EQ(text,
            "Set up backups failed: backup.key already exists in the data dir - refusing to "
            "overwrite; it opens the snapshots made with it: to set backups up again with a new "
            "key, move it out of the data dir first and keep it to restore those snapshots");
  EXPECT_EQ(storageControl<QLabel>(*window, "backupStatus")->text(), "Backups: not set up.");
}

TEST_F(Backups, SeparateBucketAndCancelledDialogs) {
  auto window = adminWindow(kStorageTab);

  // Shared mode without build storage: the server's reason.
  QString text, title;
  onModal([&](QWidget* choose) {
    answerBox(QMessageBox::Ok, &text, &title);
    EXPECT_TRUE(clickButton(choose, "Continue"));
  });
  storageControl<QPushButton>(*window, "backupSetup")->click();
  ASSERT_TRUE(settle());
  EXPECT_TRUE(text.startsWith("Set up backups failed: shared mode needs build storage first: "))
      << text.toStdString();

  // Cancelling either dialog sends nothing.
  onModal([&](QWidget* choose) { EXPECT_TRUE(clickButton(choose, "Cancel")); });
  storageControl<QPushButton>(*window, "backupSetup")->click();
  ASSERT_TRUE(settle());
  onModal([&](QWidget* choose) {
    for (QRadioButton* radio : choose->findChildren<QRadioButton*>())
      if (radio->text().startsWith("A separate bucket")) radio->setChecked(true);
    onModal([](QWidget* credentials) { EXPECT_TRUE(clickButton(credentials, "Cancel")); }, choose);
    EXPECT_TRUE(clickButton(choose, "Continue"));
  });
  storageControl<QPushButton>(*window, "backupSetup")->click();
  ASSERT_TRUE(settle());
  EXPECT_FALSE(serverJson("/api/backups").value("configured").toBool());

  const QString bucket = freshBucket();
  QString key;
  setUpThroughTheDialogs(*window, "separate", bucket, &key);
  EXPECT_EQ(key.size(), 64);
  EXPECT_EQ(storageControl<QLabel>(*window, "backupStatus")->text(),
            "<b>Backups go to:</b> S3-compatible storage, bucket " + bucket +
                " (a separate bucket)<br><b>Last backup:</b> never");
  const QJsonObject server = serverJson("/api/backups");
  EXPECT_EQ(server.value("bucket").toString(), bucket);
  EXPECT_FALSE(server.value("shared").toBool());
}

// How the section reads answers the real server gives only in rare states:
// a failed last run, a running backup, unreadable snapshots.
TEST_F(Backups, StatusAndListReadTheAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    QString status;
    QStringList items;
    QStringList notes;
    bool nowEnabled;
  };
  const std::vector<Case> cases = {
      {"failed run and a decryption note",
       R"({"configured":true,"running":false,"bucket":"b<1>","endpoint":"https://x.r2.cloudflarestorage.com",)"
       R"("prefix":"","shared":false,"last":{"snapshot":"snap-1","ok":false,"error":"disk <full>",)"
       R"("finished_at":"2026-01-02T03:04:05Z"},"schedule":{"daily_at":"","keep":0},)"
       R"("snapshots":[{"name":"snap-0","files":3,"bytes":2048},{"name":"snap-1"}],)"
       R"("error":"snap-x: decryption failed"})",
       "<b>Backups go to:</b> Cloudflare R2, bucket b&lt;1&gt; (a separate bucket)<br><b>Last "
       "backup:</b> snap-1 &mdash; <span style='color:#e06c75'>FAILED</span> "
       "(2026-01-02T03:04:05Z)<br>disk &lt;full&gt;",
       {"snap-1", "snap-0",
        "note: snap-x: decryption failed - most likely a snapshot made with an earlier key; it is "
        "not readable with this server's current key"},
       {"", "3 files, 2.0 KB", ""},
       true},
      {"running, listing failed",
       R"({"configured":true,"running":true,"bucket":"b","endpoint":"http://h","prefix":"backups/",)"
       R"("shared":true,"schedule":{"daily_at":"02:15","keep":7},"snapshots":[],"error":"list refused"})",
       "<b>Backups go to:</b> S3-compatible storage, bucket b under backups/ (your build-storage "
       "bucket) &nbsp;&middot;&nbsp; <b>a backup is running…</b><br><b>Last backup:</b> never",
       {"(no snapshots yet)", "note: list refused"},
       {"", ""},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qbclient::StandInHttp server([&](const qbclient::HttpExchange& e) {
      if (e.path == "/api/me")
        return qbclient::HttpReply(200, R"({"name":"alice","role":"admin","groups":[]})");
      if (e.path == "/api/backups") return qbclient::HttpReply(200, c.answer);
      return qbclient::HttpReply(200, R"({"configured":false})");
    });
    writeServers({{q(server.url()), "tok"}});
    auto window = makeWindow();
    clickAdminTab(*window, kStorageTab);
    ASSERT_TRUE(openAdmin(*window));
    EXPECT_EQ(storageControl<QLabel>(*window, "backupStatus")->text(), c.status);
    EXPECT_EQ(itemTexts(storageControl<QListWidget>(*window, "backupSnapshots")), c.items);
    EXPECT_EQ(notes(storageControl<QListWidget>(*window, "backupSnapshots")), c.notes);
    EXPECT_EQ(storageControl<QPushButton>(*window, "backupNow")->isEnabled(), c.nowEnabled);
    window.reset();  // its follow-up reload goes with it
  }
}

}  // namespace
}  // namespace qbadmin
