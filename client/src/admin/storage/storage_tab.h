// The Storage tab: where the server's builds live (connecting a bucket by
// hand or through the Cloudflare R2 set-up wizard, testing and forgetting
// it) and, below it, the server's backups. Its controls are its own; each
// carries an object name (storageStatus, storageTest, backupNow, …) by
// which the tests find it.
#pragma once

#include <functional>

#include "admin/form_tab.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTimeEdit;
class QVBoxLayout;
struct R2Checked;
struct R2Ran;
struct R2Wizard;

class StorageTab : public FormTab {
  Q_OBJECT

 public:
  explicit StorageTab(AdminPage& page);

  // Both sections, the build storage first.
  void refresh() override { refreshAdminBackups(); }
  void clear() override;

 private:
  // --- build storage ----------------------------------------------------------
  void refreshAdminStorage();
  // kind "r2" opens the dialog on the Cloudflare R2 preset, anything else on
  // the generic one; endpoint and region prefill it and may be empty.
  void adminConnectStorage(const QString& kind, const QString& endpoint, const QString& region);
  void adminTestStorage();
  void adminForgetStorage();
  // The bucket credentials dialog: the credentials object, or an empty one
  // when it was cancelled.
  QJsonObject editStorageCredentials(const QString& title, const QString& intro, int preset,
                                     const QString& acceptText, const QString& endpoint,
                                     const QString& region);
  // Whether a request that carries a bucket secret (or brings back the backup
  // key) may go to adminServer: plain http to another machine needs the
  // user's Yes (kept); after a No a box says that nothing was sent, and the
  // next attempt asks again.
  bool adminMaySendSecret();
  // The credentials dialog's Test sends the typed secret under the same rule.
  friend void testStorageCredentials(StorageTab* window, const QLineEdit* endpoint,
                                     const QLineEdit* region, const QLineEdit* bucket,
                                     const QLineEdit* accessKey, const QLineEdit* secretKey,
                                     QLabel* status);
  // One change of the Storage tab: the request with its JSON body (or none):
  // done(answer) when it succeeded, the admin error box under `words` when
  // it failed. Nothing is sent while the tab shows no server.
  void adminStorageChange(const QString& words, const quillbeck::ApiRequest& route,
                          std::function<void(const QJsonObject&)> done);
  // A change of settings that another admin may change too, naming the
  // version read when the read carried one: done(answer) when the server
  // took it; when the server refuses it for a change made meanwhile (412),
  // the box that says so, then refused(); any other refusal is the error
  // box under `words`, then failed() when given.
  void adminVersionedChange(const QString& words, quillbeck::ApiRequest route,
                            const QString& version, std::function<void(const QJsonObject&)> done,
                            std::function<void()> refused, std::function<void()> failed = nullptr);

  // --- the Cloudflare R2 set-up wizard -----------------------------------------
  void adminSetupR2();
  void showR2Account(R2Wizard& wizard, const R2Checked& checked);
  void showR2Result(R2Wizard& wizard, const R2Ran& ran);
  // The failure page: serverUsesBucket when the server took the bucket the
  // failed run made.
  void showR2Failure(R2Wizard& wizard, const R2Ran& ran, bool serverUsesBucket);

  // --- backups ----------------------------------------------------------------
  // Reloads both sections; `note`, when given, is added to the backup
  // status once it shows the server's state.
  void refreshAdminBackups(const QString& note = QString());
  void updateBackupControls(bool configured, bool running);
  void adminSetupBackups();
  void adminSaveBackupSchedule();
  void adminBackupNow();
  void adminForgetBackups();

  // The build storage section.
  QLabel* adminStorageStatus = nullptr;
  QPushButton* adminStorageSetupR2Button = nullptr;
  QPushButton* adminStorageConnectR2Button = nullptr;
  QPushButton* adminStorageConnectS3Button = nullptr;
  QPushButton* adminStorageTestButton = nullptr;
  QPushButton* adminStorageForgetButton = nullptr;

  // The backups section.
  QLabel* adminBackupStatus = nullptr;
  QPushButton* adminBackupSetupButton = nullptr;
  QPushButton* adminBackupForgetButton = nullptr;
  QPushButton* adminBackupNowButton = nullptr;
  QCheckBox* adminBackupDailyCheck = nullptr;
  QTimeEdit* adminBackupTimeEdit = nullptr;
  QSpinBox* adminBackupKeepSpin = nullptr;
  QPushButton* adminBackupApplyButton = nullptr;
  QListWidget* adminBackupSnapshotList = nullptr;

  void buildAdminStorage();
  void showStorage(const quillbeck::StorageRecord& answer);
  void showBackups(const quillbeck::BackupsRecord& answer);
  void showBackupKey(const QJsonObject& answer);
  // The schedule as the tab last read it, with the version of the settings
  // when the server gave one: Apply sends only what differs from it.
  struct ScheduleRead {
    bool read = false;
    QString dailyAt;
    int keep = 0;
    QString version;
  };
  ScheduleRead backupScheduleRead_;
  // The build storage settings as last read: whether a bucket was
  // connected, and their version (empty when the server gives none).
  struct StorageRead {
    bool read = false;
    bool configured = false;
    QString version;
  };
  StorageRead storageRead_;
  void buildAdminBackups(QVBoxLayout* content);
};
