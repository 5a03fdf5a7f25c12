/*
 * Settles what happens to reports left by earlier crashes, then starts the handler for this run.
 * The saved consent, or the user's answer when it is "ask" and unsent reports exist, decides
 * whether those reports are deleted or queued. The upload setting is written from the same answer
 * before the handler starts. Failures on the way go to a log file in the database folder and do
 * not stop the client.
 */
#include "crash/crash_setup.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>

#include "crash/crash_kit.h"

namespace {

// The crash-collection service's upload address for this product; a setting
// of the build. Nothing is uploaded from this machine.
constexpr const char* kUploadUrl = QB_CRASH_UPLOAD_URL;

// Same form as the "time" field the handler writes, so log lines and reports can be compared
// directly.
QString logTime() {
  return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
}

}  // namespace

QString crashDatabaseFolder(const QString& dataLocation) {
  return dataLocation + QStringLiteral("/crashpad");
}

// Opening does not create the folder, so it must exist already. When the file cannot be opened the
// line is dropped silently.
void appendCrashSetupLog(const QString& folder, const QString& line) {
  QFile file(folder + QStringLiteral("/crash-setup.log"));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) return;
  file.write((logTime() + QStringLiteral(": ") + line + QLatin1Char('\n')).toUtf8());
}

QString askCrashConsent(int unsentCount) {
  // The count shows only from two reports on: 1 adds nothing, 3 adds " (3 reports)".
  const QString suffix =
      unsentCount < 2 ? QString() : QStringLiteral(" (%1 reports)").arg(unsentCount);
  QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Quillbeck crashed"),
                  QStringLiteral("Quillbeck closed unexpectedly the last time it ran%1.\n\nMay we "
                                 "send the crash report to the developers? It contains a snapshot "
                                 "of the program's memory at the moment it crashed, plus the "
                                 "version and your operating system - no build data and no files.")
                      .arg(suffix),
                  QMessageBox::NoButton, nullptr);
  QPushButton* send = box.addButton(QStringLiteral("Send report"), QMessageBox::AcceptRole);
  box.addButton(QStringLiteral("Don't send"), QMessageBox::RejectRole);
  box.setDefaultButton(send);
  auto* remember = new QCheckBox(QStringLiteral("Remember my choice"));
  box.setCheckBox(remember);
  box.exec();
  // Anything but the send button counts as "never", also closing the box with Escape, and the
  // caller then deletes the unsent reports.
  const QString answer =
      box.clickedButton() == send ? QStringLiteral("always") : QStringLiteral("never");
  // Without the tick the answer holds for this start only, and the next unsent report brings the
  // question up again.
  if (remember->isChecked()) QSettings().setValue(QStringLiteral("crash/consent"), answer);
  return answer;
}

void setUpCrashReporting(const CrashSetupOptions& options) {
  if (options.dataLocation.isEmpty()) return;
  const QString folder = crashDatabaseFolder(options.dataLocation);
  // Made before the checks below, because their log lines go into this folder.
  QDir().mkpath(folder);
  const QString handler = options.programDir + QStringLiteral("/crashpad_handler");
  if (!QFileInfo(handler).isFile()) {
    appendCrashSetupLog(folder,
                        QStringLiteral("no crashpad_handler next to the client (%1)").arg(handler));
    return;
  }
  QString consent =
      QSettings().value(QStringLiteral("crash/consent"), QStringLiteral("ask")).toString();

  if (std::unique_ptr<crashkit::Database> database = crashkit::Database::open(folder)) {
    // Unsent means all of pending plus the completed reports not marked uploaded. With 2 pending
    // and 3 completed, 1 of them uploaded, the user is asked about 4.
    QList<crashkit::Report> unsent = database->pendingReports();
    for (const crashkit::Report& report : database->completedReports()) {
      if (!report.uploaded) unsent.append(report);
    }
    if (!unsent.isEmpty() && consent == QLatin1String("ask")) {
      consent = options.ask ? options.ask(static_cast<int>(unsent.size()))
                            : askCrashConsent(static_cast<int>(unsent.size()));
    }
    if (consent == QLatin1String("never")) {
      for (const crashkit::Report& report : unsent) database->deleteReport(report.id);
    } else if (consent == QLatin1String("always")) {
      // Only completed reports need moving; the pending ones are in the queue already.
      for (const crashkit::Report& report : database->completedReports()) {
        if (!report.uploaded) database->requestUpload(report.id);
      }
    }
    if (database->settingsAvailable()) {
      // "ask" can still stand here when there was nothing to ask about; uploads are then switched
      // off until the user agrees.
      database->setUploadsEnabled(consent == QLatin1String("always"));
    }
  } else {
    appendCrashSetupLog(folder, QStringLiteral("crash database could not be opened"));
  }

  crashkit::HandlerStart start;
  start.handler = handler;
  start.database = folder;
  start.metrics = folder;
  start.url = QString::fromLatin1(kUploadUrl);
  start.annotations = {{QStringLiteral("format"), QStringLiteral("minidump")},
                       {QStringLiteral("database"), QStringLiteral("quillbeck")},
                       {QStringLiteral("product"), QStringLiteral("quillbeck-client")},
                       {QStringLiteral("version"), options.version}};
  start.arguments = {QStringLiteral("--no-rate-limit")};
  // Reached even when the database could not be opened, so that failure alone does not keep the
  // handler from starting.
  if (!crashkit::startHandler(start)) {
    appendCrashSetupLog(folder,
                        QStringLiteral("crashpad_handler could not be started (%1)").arg(handler));
  }
}

// Needs the application object, with its name and version set, since the folders and the version
// come from it. The prompt stays empty, which selects askCrashConsent.
void setUpCrashReporting() {
  CrashSetupOptions options;
  options.dataLocation = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
  options.programDir = QCoreApplication::applicationDirPath();
  options.version = QCoreApplication::applicationVersion();
  setUpCrashReporting(options);
}
