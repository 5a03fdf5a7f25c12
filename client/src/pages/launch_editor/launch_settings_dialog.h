// "Details & edit…": one launch target's command line and the arguments a
// user may change on it (and, for an own target, its label and file). It
// reads the target once when it opens and writes only on Save, to the same
// target located again in a freshly loaded config.json.
#pragma once

#include <QDialog>
#include <QJsonObject>
#include <QString>

#include "pages/launch_editor/launch_records.h"

class QCheckBox;
class QLabel;
class QLineEdit;
namespace quillbeck {
class ConfigStore;
}

class LaunchSettingsDialog : public QDialog {
  Q_OBJECT

 public:
  // config: the store Save writes through.
  LaunchSettingsDialog(const quillbeck::ConfigStore& config, const QJsonObject& subscription,
                       const QJsonObject& target, QWidget* parent = nullptr);

  // The target with the dialog's current values, for the summary.
  QJsonObject previewLaunchTarget() const;
  void updateLaunchSummary();
  // Save: writes the fields and accepts, or closes as cancelled when the
  // subscription or the target no longer exists.
  void saveLaunchSettings();
  // Whether Save found the target gone from config.json.
  bool targetWasGone() const { return targetGone; }

 private:
  const quillbeck::ConfigStore& config_;
  QString subscriptionName;
  bool channel = false;
  QJsonObject target;
  bool targetGone = false;
  QLineEdit* labelEdit = nullptr;
  QLineEdit* fileEdit = nullptr;
  QLineEdit* preArgsEdit = nullptr;
  QLineEdit* postArgsEdit = nullptr;
  QCheckBox* ignoreServerBox = nullptr;
  QLabel* summary = nullptr;
};
