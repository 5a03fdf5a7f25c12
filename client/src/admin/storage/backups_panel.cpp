// The Storage tab's Backups section: where the server's encrypted snapshots
// go, the last run, the daily schedule, "Back up now" with its follow-up
// reloads while the server runs the backup, the snapshot list, setting
// backups up (the encryption key shown once) and forgetting them.
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTime>
#include <QTimeEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "admin/admin_helpers.h"
#include "admin/changed_meanwhile.h"
#include "admin/storage/storage_providers.h"
#include "admin/storage/storage_tab.h"
#include "common/byte_size.h"
#include "ui/small_widgets.h"
#include "ui/theme.h"

namespace {

// Every read that still reports a running backup arms one more read after this delay, so the
// status keeps itself current until a read finds the run over. A read that fails also ends the
// chain, because showBackups() is not reached then; "Refresh" takes it up again.
constexpr int kRunningPollMs = 3000;
// Used once, for the first read after "Back up now"; if the backup is still running by then,
// kRunningPollMs sets the pace from there on.
constexpr int kFirstPollAfterStartMs = 4000;

QFrame* separatorLine() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  return line;
}

// The status text of a configured backup target and its last run.
QString backupTargetText(const quillbeck::BackupsRecord& answer) {
  const QString& prefix = answer.prefix;
  // All four values go into one arg() call, which replaces the markers in a single pass, so a "%1"
  // inside a bucket name stays as it is. The provider is the last argument but stands first in the
  // text. Bucket "acme" with prefix "qb" in shared mode reads "bucket acme under qb (your
  // build-storage bucket)"; without a prefix the " under" part drops out. Bucket and prefix are
  // escaped because the label renders the text as HTML.
  QString text =
      QStringLiteral("<b>Backups go to:</b> %4, bucket %1%2 %3")
          .arg(answer.bucket.toHtmlEscaped(),
               prefix.isEmpty() ? QString()
                                : QStringLiteral(" under %1").arg(prefix.toHtmlEscaped()),
               answer.shared ? QStringLiteral("(your build-storage bucket)")
                             : QStringLiteral("(a separate bucket)"),
               storageProviderName(answer.endpoint));
  if (answer.running) text += QStringLiteral(" &nbsp;&middot;&nbsp; <b>a backup is running…</b>");
  if (!answer.last) {
    text += QStringLiteral("<br><b>Last backup:</b> never");
    return text;
  }
  // `last` is optional and may be dereferenced only because the check above has already returned
  // for a server that has no run yet.
  const quillbeck::BackupRunRecord& last = *answer.last;
  text +=
      QStringLiteral("<br><b>Last backup:</b> %1 &mdash; %2 (%3)")
          .arg(last.snapshot.toHtmlEscaped(),
               last.ok ? QStringLiteral("ok")
                       : QStringLiteral("<span style='color:%1'>FAILED</span>").arg(errorColour()),
               last.finishedAt.toHtmlEscaped());
  // Shown whenever the run carries an error text, even when it is marked ok.
  if (!last.error.isEmpty()) text += QStringLiteral("<br>%1").arg(last.error.toHtmlEscaped());
  return text;
}

}  // namespace

// Creates the section's widgets once and adds them below what `content` already holds. The control
// states are not set here: updateBackupControls() does that after each read, and until then the
// handlers of the action and schedule buttons return early unless listIsCurrent().
void StorageTab::buildAdminBackups(QVBoxLayout* content) {
  content->addWidget(separatorLine());
  auto* heading = new QLabel(QStringLiteral("<b>Backups</b>"));
  heading->setTextFormat(Qt::RichText);
  content->addWidget(heading);
  adminBackupStatus = new QLabel(QStringLiteral("Loading backup status…"));
  adminBackupStatus->setWordWrap(true);
  // The label receives both plain sentences and HTML from backupTargetText(); AutoText lets Qt
  // decide for each text which of the two it is.
  adminBackupStatus->setTextFormat(Qt::AutoText);
  content->addWidget(adminBackupStatus);
  auto* about = new QLabel(
      QStringLiteral("An encrypted copy of this server's settings - users, tokens, channels, "
                     "groups, invites") +
      QStringLiteral(" and the storage settings (and the builds of Wendle channels). <b>Not your "
                     "builds:</b> they are already in your bucket. Optional. Snapshots are "
                     "encrypted before they leave the server and only changed data is uploaded; "
                     "you hold the encryption key."));
  about->setTextFormat(Qt::RichText);
  about->setWordWrap(true);
  content->addWidget(about);

  auto* actions = new QHBoxLayout;
  adminBackupSetupButton = new QPushButton(QStringLiteral("Set up backups…"));
  adminBackupSetupButton->setCursor(Qt::PointingHandCursor);
  adminBackupForgetButton = new QPushButton(QStringLiteral("Forget backups"));
  adminBackupNowButton = new QPushButton(QStringLiteral("Back up now"));
  adminBackupNowButton->setCursor(Qt::PointingHandCursor);
  auto* refresh = new QPushButton(QStringLiteral("Refresh"));
  for (QPushButton* button :
       {adminBackupSetupButton, adminBackupForgetButton, adminBackupNowButton, refresh})
    actions->addWidget(button);
  actions->addStretch();
  content->addLayout(actions);
  connect(adminBackupSetupButton, &QPushButton::clicked, this, &StorageTab::adminSetupBackups);
  connect(adminBackupForgetButton, &QPushButton::clicked, this, &StorageTab::adminForgetBackups);
  connect(adminBackupNowButton, &QPushButton::clicked, this, &StorageTab::adminBackupNow);
  // clicked() passes a bool, while refreshAdminBackups() takes a note, so the lambda drops the
  // argument and the reload runs without a note.
  connect(refresh, &QPushButton::clicked, this, [this] { refreshAdminBackups(); });

  auto* schedule = new QHBoxLayout;
  schedule->addWidget(new QLabel(QStringLiteral("Scheduled backup:")));
  adminBackupDailyCheck = new QCheckBox(QStringLiteral("daily at"));
  schedule->addWidget(adminBackupDailyCheck);
  // 03:00 is only the starting value: it stays until a read brings a daily time, and is what gets
  // proposed when the schedule has been off so far.
  adminBackupTimeEdit = new QTimeEdit(QTime(3, 0));
  adminBackupTimeEdit->setDisplayFormat(QStringLiteral("HH:mm"));
  adminBackupTimeEdit->setToolTip(QStringLiteral("Server local time."));
  schedule->addWidget(adminBackupTimeEdit);
  schedule->addWidget(new QLabel(QStringLiteral("keep")));
  adminBackupKeepSpin = new QSpinBox;
  adminBackupKeepSpin->setRange(0, 3650);
  // Qt shows the special text in place of the minimum, so "all" is the value 0, and 0 is what is
  // compared and sent as `keep`.
  adminBackupKeepSpin->setSpecialValueText(QStringLiteral("all"));
  adminBackupKeepSpin->setToolTip(
      QStringLiteral("Snapshots to keep after each scheduled run; older ones are removed. 'all' = "
                     "never prune."));
  schedule->addWidget(adminBackupKeepSpin);
  schedule->addWidget(new QLabel(QStringLiteral("snapshots")));
  adminBackupApplyButton = new QPushButton(QStringLiteral("Apply"));
  schedule->addWidget(adminBackupApplyButton);
  schedule->addStretch();
  content->addLayout(schedule);
  // Covers clicks by the person. When a read fills the form the box's signals are blocked, and
  // updateBackupControls() sets the time field's state instead.
  connect(adminBackupDailyCheck, &QCheckBox::toggled, adminBackupTimeEdit, &QWidget::setEnabled);
  connect(adminBackupApplyButton, &QPushButton::clicked, this,
          &StorageTab::adminSaveBackupSchedule);

  adminBackupSnapshotList = new QListWidget;
  adminBackupSnapshotList->setItemDelegate(new RightNoteDelegate(adminBackupSnapshotList));
  content->addWidget(adminBackupSnapshotList, 1);

  // the names the tests find the controls by
  adminBackupStatus->setObjectName(QStringLiteral("backupStatus"));
  refresh->setObjectName(QStringLiteral("backupRefresh"));
  adminBackupSetupButton->setObjectName(QStringLiteral("backupSetup"));
  adminBackupForgetButton->setObjectName(QStringLiteral("backupForget"));
  adminBackupNowButton->setObjectName(QStringLiteral("backupNow"));
  adminBackupDailyCheck->setObjectName(QStringLiteral("backupDaily"));
  adminBackupTimeEdit->setObjectName(QStringLiteral("backupTime"));
  adminBackupKeepSpin->setObjectName(QStringLiteral("backupKeep"));
  adminBackupApplyButton->setObjectName(QStringLiteral("backupApply"));
  adminBackupSnapshotList->setObjectName(QStringLiteral("backupSnapshots"));
}

// Needs the widgets of both sections to exist, so the tab has to be built before it is cleared.
void StorageTab::clear() {
  FormTab::clear();
  adminStorageStatus->setText(QStringLiteral("Loading…"));
  adminBackupStatus->setText(QStringLiteral("Loading…"));
  adminBackupSnapshotList->clear();
}

// Reloads the storage section as well, then reads the backup state; the form is filled in the
// callback, not when this method returns. Before the section is built there is no status label and
// the call does nothing. A `note` is shown only after a successful read.
void StorageTab::refreshAdminBackups(const QString& note) {
  if (!adminBackupStatus) return;
  refreshAdminStorage();
  page.adminReadStatus<quillbeck::BackupsRecord>(
      adminBackupStatus, quillbeck::api::backups(),
      [](int status) {
        // Turns the status of a failed read into the label's words: 404 is taken as a server
        // without this route, 0 as no answer at all, and other codes are shown as they are, so 500
        // gives "(HTTP 500)".
        return status == 404
                   ? QStringLiteral("This server predates backups (0.6.8 or older) - upgrade it.")
               : status == 0
                   ? QStringLiteral(
                         "Could not read backup status: the server could not be "
                         "reached.")
                   : QStringLiteral("Could not read backup status (HTTP %1).").arg(status);
      },
      this,
      [this, note](bool ok, const quillbeck::BackupsRecord& answer) {
        // The tab shows this server from now on, with what could be read of
        // it.
        markCurrent();
        // Emptied before the result is looked at: a failed read must not leave old snapshots
        // standing, and showBackups() only appends.
        adminBackupSnapshotList->clear();
        if (!ok) {
          // Without an answer the controls are set as for a server without backups, which disables
          // "Back up now" and the schedule.
          updateBackupControls(false, false);
          return;
        }
        showBackups(answer);
        // Has to follow showBackups(), which replaces the whole status text and would wipe a note
        // added earlier.
        if (!note.isEmpty()) adminBackupStatus->setText(adminBackupStatus->text() + note);
      });
}

// Fills the section from one successful read. The caller has emptied the snapshot list beforehand;
// calling this twice without doing so would list the snapshots twice.
void StorageTab::showBackups(const quillbeck::BackupsRecord& answer) {
  if (!answer.configured) {
    adminBackupStatus->setText(QStringLiteral("Backups: not set up."));
    updateBackupControls(false, false);
    return;
  }
  adminBackupStatus->setText(backupTargetText(answer));

  const QString& dailyAt = answer.schedule.dailyAt;
  // The baseline for the next save: adminSaveBackupSchedule() compares the form with it to find
  // what the person changed, and the etag goes along as the version that the save or "Forget
  // backups" is based on.
  backupScheduleRead_ = {true, dailyAt, static_cast<int>(answer.schedule.keep),
                         answer.json.value(QStringLiteral("etag")).toString()};
  // Setting the box from a read is not a click, so the toggled() connection is kept quiet. The
  // time field follows in updateBackupControls(), which reads the box and therefore has to run
  // after this.
  adminBackupDailyCheck->blockSignals(true);
  adminBackupDailyCheck->setChecked(!dailyAt.isEmpty());
  adminBackupDailyCheck->blockSignals(false);
  // An empty daily_at means that no daily run is scheduled; the time field then keeps the time it
  // shows, ready for when the box is ticked again.
  if (!dailyAt.isEmpty())
    adminBackupTimeEdit->setTime(QTime::fromString(dailyAt, QStringLiteral("HH:mm")));
  adminBackupKeepSpin->setValue(static_cast<int>(answer.schedule.keep));

  const bool running = answer.running;
  updateBackupControls(true, running);
  // The tab is the timer's context object, so a pending read is dropped if the tab is destroyed
  // first.
  if (running) QTimer::singleShot(kRunningPollMs, this, [this] { refreshAdminBackups(); });

  const QList<quillbeck::SnapshotRecord>& snapshots = answer.snapshots;
  // Walks backwards, so the last snapshot of the answer becomes the top row: three entries are
  // added as 2, 1, 0. qsizetype is signed, so an empty list starts at -1 and the loop is skipped.
  for (qsizetype i = snapshots.size() - 1; i >= 0; --i) {
    const quillbeck::SnapshotRecord& snapshot = snapshots.at(i);
    auto* item = new QListWidgetItem(snapshot.name);
    // The file count is optional; a snapshot without it gets its name only, with no count or size
    // beside it.
    if (snapshot.files) {
      item->setData(
          Qt::UserRole + 2,
          QStringLiteral("%1 files, %2").arg(*snapshot.files).arg(formatByteSize(snapshot.bytes)));
    }
    adminBackupSnapshotList->addItem(item);
  }
  // The placeholder and the error note below are ordinary rows of the list, so its row count is
  // not the number of snapshots. Both can appear together.
  if (snapshots.isEmpty()) adminBackupSnapshotList->addItem(QStringLiteral("(no snapshots yet)"));
  const QString& error = answer.error;
  if (!error.isEmpty()) {
    // The hint depends on the exact, case-sensitive words "decryption failed" in the server's
    // error; if that wording changes, the error is still shown, but without the explanation.
    const QString hint = error.contains(QLatin1String("decryption failed"))
                             ? QStringLiteral(
                                   " - most likely a snapshot made with an earlier key; it is not "
                                   "readable with this server's current key")
                             : QString();
    adminBackupSnapshotList->addItem(QStringLiteral("note: %1%2").arg(error, hint));
  }
}

// Sets all backup controls from two facts. Exactly one of "Set up" and "Forget" is visible,
// depending on `configured`. A running backup blocks only "Back up now"; the schedule can still be
// edited meanwhile.
void StorageTab::updateBackupControls(bool configured, bool running) {
  adminBackupSetupButton->setVisible(!configured);
  adminBackupForgetButton->setVisible(configured);
  adminBackupNowButton->setEnabled(configured && !running);
  adminBackupDailyCheck->setEnabled(configured);
  adminBackupKeepSpin->setEnabled(configured);
  adminBackupApplyButton->setEnabled(configured);
  // Reads the checkbox, so callers that change the box have to do so before calling this.
  adminBackupTimeEdit->setEnabled(configured && adminBackupDailyCheck->isChecked());
}

// Asks step by step: the target, then the credentials for a separate bucket, then consent to send
// a secret. Leaving at any step sends nothing, as the request goes out only at the end.
void StorageTab::adminSetupBackups() {
  if (!listIsCurrent()) return;  // the tab shows no server yet
  QDialog choose(this);
  choose.setWindowTitle(QStringLiteral("Set up backups"));
  choose.setMinimumWidth(560);
  auto* layout = new QVBoxLayout(&choose);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(12);
  auto* question = new QLabel(QStringLiteral("Where should the encrypted snapshots go?"));
  question->setWordWrap(true);
  layout->addWidget(question);
  auto* shared =
      new QRadioButton(QStringLiteral("The build-storage bucket, under backups/ (one thing to "
                                      "manage)"));
  // Radio buttons with the same parent exclude each other, so with this one preset exactly one is
  // always checked and testing `separate` alone is enough below.
  shared->setChecked(true);
  auto* separate = new QRadioButton(
      QStringLiteral("A separate bucket with its own key (a leaked server key cannot touch your "
                     "backups)"));
  layout->addWidget(shared);
  layout->addWidget(separate);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Continue"));
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, &choose, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &choose, &QDialog::reject);
  if (choose.exec() != QDialog::Accepted) return;

  QJsonObject body{{QStringLiteral("mode"), QStringLiteral("shared")}};
  if (separate->isChecked()) {
    body = editStorageCredentials(
        QStringLiteral("Backup bucket"),
        QStringLiteral("A second bucket, ideally with a key that can only reach this bucket."), 0,
        QStringLiteral("Set up"), {}, {});
    // An empty object means the credentials dialog gave nothing to send. The mode is inserted
    // afterwards because the dialog's result has replaced the whole body, "shared" included.
    if (body.isEmpty()) return;
    body.insert(QStringLiteral("mode"), QStringLiteral("separate"));
  }
  const QString words = QStringLiteral("Set up backups");
  // The answer carries the encryption key, and a separate bucket's secret
  // goes with the request.
  if (!adminMaySendSecret()) return;
  adminStorageChange(words, quillbeck::api::initBackup(body),
                     [this](const QJsonObject& answer) { showBackupKey(answer); });
}

// Runs after a successful set-up. The key is held only in this method's locals and the dialog, not
// in the tab. exec() blocks until the dialog is closed, so the reload that shows the new target
// comes after the person has had time to copy the key.
void StorageTab::showBackupKey(const QJsonObject& answer) {
  QDialog keyDialog(this);
  keyDialog.setWindowTitle(QStringLiteral("Backup encryption key"));
  keyDialog.setMinimumWidth(560);
  auto* keyLayout = new QVBoxLayout(&keyDialog);
  keyLayout->setContentsMargins(20, 20, 20, 20);
  keyLayout->setSpacing(12);
  auto* warning = new QLabel(
      QStringLiteral("<b>Keep this key in your password manager now.</b> It is shown only once. "
                     "Without it every snapshot is unreadable - Quillbeck cannot recover it for "
                     "you."));
  warning->setTextFormat(Qt::RichText);
  warning->setWordWrap(true);
  keyLayout->addWidget(warning);
  quillbeck::BackupInitRecord init;
  QString unread;
  quillbeck::parseAnswer(answer, init, unread);
  addCopyableText(&keyDialog, keyLayout, init.key);
  auto* close = new QDialogButtonBox(QDialogButtonBox::Close);
  keyLayout->addWidget(close);
  // A Close button has the reject role, so the box emits rejected() and never accepted().
  connect(close, &QDialogButtonBox::rejected, &keyDialog, &QDialog::reject);
  keyDialog.exec();
  refreshAdminBackups();
}

// Sends the difference between the form and backupScheduleRead_. If 03:00 and keep 7 were read and
// the form says 04:30 and 7, the body is just daily_at "04:30".
void StorageTab::adminSaveBackupSchedule() {
  if (!listIsCurrent() || !backupScheduleRead_.read) return;  // nothing read yet
  const bool daily = adminBackupDailyCheck->isChecked();
  // An unticked box counts as the empty string, the same value a read gives for "off". Unticking
  // after 03:00 was read therefore sends an empty daily_at, while a time left in the disabled
  // field is no change.
  const QString time =
      daily ? adminBackupTimeEdit->time().toString(QStringLiteral("HH:mm")) : QString();
  const int keep = adminBackupKeepSpin->value();
  // Only what the person changed goes: another admin's change of the other
  // member since the read stays.
  QJsonObject changes;
  if (time != backupScheduleRead_.dailyAt) changes.insert(QStringLiteral("daily_at"), time);
  if (keep != backupScheduleRead_.keep) changes.insert(QStringLiteral("keep"), keep);
  if (changes.isEmpty()) {
    refreshAdminBackups(QStringLiteral("<br><b>Schedule unchanged:</b> nothing was sent."));
    return;
  }
  // One save at a time: the button waits for the answer and the read after
  // it, so that a second press never sends the version the first replaced.
  adminBackupApplyButton->setEnabled(false);
  adminVersionedChange(
      QStringLiteral("Backup schedule"), quillbeck::api::saveBackupConfig(changes),
      backupScheduleRead_.version,
      [this](const QJsonObject& answer) {
        // What the server stored, the other member included.
        quillbeck::BackupScheduleRecord stored;
        QString unread;
        const bool read = quillbeck::parseAnswer(answer, stored, unread);
        // The schedule and version the save answered are what the next
        // save is made over, until the read below replaces them.
        if (read) {
          backupScheduleRead_ = {true, stored.dailyAt, static_cast<int>(stored.keep),
                                 answer.value(QStringLiteral("etag")).toString()};
        }
        // Words for the note: "saved" if the answer could not be parsed, "off" for an empty time,
        // otherwise for example "daily at 04:30, keep 7".
        const QString saved =
            !read ? QStringLiteral("saved")
            : stored.dailyAt.isEmpty()
                ? QStringLiteral("off")
                : QStringLiteral("daily at %1, keep %2").arg(stored.dailyAt).arg(stored.keep);
        refreshAdminBackups(QStringLiteral("<br><b>Schedule saved:</b> %1").arg(saved));
      },
      [this] { refreshAdminBackups(); },
      // Nothing was stored: the schedule read is still the one to save over.
      [this] { adminBackupApplyButton->setEnabled(true); });
}

// The answer says that the backup has started, not that it is done. The status is written at once
// from the snapshot name in it, and later reads replace that text with what the server reports.
void StorageTab::adminBackupNow() {
  if (!listIsCurrent()) return;  // the tab shows no server yet
  adminStorageChange(
      QStringLiteral("Back up now"), quillbeck::api::startBackup(),
      [this](const QJsonObject& answer) {
        quillbeck::BackupStartedRecord started;
        QString unread;
        quillbeck::parseAnswer(answer, started, unread);
        adminBackupStatus->setText(
            QStringLiteral("<b>Backup started:</b> %1 &mdash; running on the server…")
                .arg(started.snapshot.toHtmlEscaped()));
        // Blocks a second start until a read reports that the run is over.
        updateBackupControls(true, true);
        QTimer::singleShot(kFirstPollAfterStartMs, this, [this] { refreshAdminBackups(); });
      });
}

void StorageTab::adminForgetBackups() {
  if (!listIsCurrent()) return;  // the tab shows no server yet
  const auto answer = QMessageBox::question(
      this, QStringLiteral("Forget backups"),
      QStringLiteral("Remove the backup target from this server? Existing snapshots and the key "
                     "file stay where they are; scheduled backups stop."),
      QMessageBox::Yes | QMessageBox::No);
  // Only an explicit Yes goes on; closing the box counts as No.
  if (answer != QMessageBox::Yes) return;
  // Only the settings that were read go.
  page.adminChangeAsRead(QStringLiteral("Forget backups"), quillbeck::api::forgetBackup(),
                         backupScheduleRead_.version, kSettingsAsTheyAreNow, this,
                         [this] { refreshAdminBackups(); });
}
