// Our stand-in for the crash-report kit: a crash database folder and the
// handler program that records a report when the client crashes. Nothing is
// uploaded from this machine.
//
// Database layout: pending/ and completed/ hold one "<id>.json" per report
// ({"uploaded": bool, "signal", "time", "annotations"}), settings.json holds
// {"uploads_enabled": bool}.
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <memory>

namespace crashkit {

struct Report {
  QString id;
  bool uploaded = false;
};

class Database {
 public:
  // Opens the database on the folder, creating its subfolders; null when
  // that is not possible.
  static std::unique_ptr<Database> open(const QString& folder);

  QList<Report> pendingReports() const;
  QList<Report> completedReports() const;
  bool deleteReport(const QString& id);
  // Puts a completed report back in the queue of reports to upload.
  bool requestUpload(const QString& id);
  bool settingsAvailable() const;
  bool setUploadsEnabled(bool enabled);
  bool uploadsEnabled() const;

 private:
  explicit Database(const QString& folder) : folder_(folder) {}
  QList<Report> reportsIn(const QString& sub) const;
  QString folder_;
};

struct HandlerStart {
  QString handler;   // the handler program
  QString database;  // crash database folder
  QString metrics;   // metrics folder (the database folder)
  QString url;       // upload address (not used: nothing is uploaded)
  QMap<QString, QString> annotations;
  QStringList arguments;
};

// Starts the handler and routes this process's fatal signals to it; false
// when the handler could not be started.
bool startHandler(const HandlerStart& start);

}  // namespace crashkit
