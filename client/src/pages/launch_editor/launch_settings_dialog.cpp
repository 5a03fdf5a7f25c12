/*
 * Shows one launch target in a form with a live preview of its command line, and stores the form
 * when the user saves. The constructor fills the fields from the target it was given, and each
 * change of file or arguments rebuilds the preview from that target with the current fields laid
 * over it. Saving goes through editStoredTarget, whose result decides whether the dialog accepts,
 * rejects or stays open. The target member keeps its values from opening time throughout, because
 * saving uses them to find the stored target again.
 */
#include "pages/launch_editor/launch_settings_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "pages/launch/launch_commands.h"
#include "ui/theme.h"

LaunchSettingsDialog::LaunchSettingsDialog(const quillbeck::ConfigStore& config,
                                           const QJsonObject& subscription,
                                           const QJsonObject& effectiveTarget, QWidget* parent)
    : QDialog(parent),
      config_(config),
      subscriptionName(subscription.value(QStringLiteral("name")).toString()),
      channel(effectiveTarget.value(QStringLiteral("source")).toString() == QLatin1String("admin")),
      target(effectiveTarget) {
  const LaunchTargetFields fields = LaunchTargetFields::fromTarget(target);
  setWindowTitle(QStringLiteral("%1 \u2014 %2").arg(fields.label, subscriptionName));
  setMinimumWidth(460);
  auto* layout = new QVBoxLayout(this);
  auto* note = new QLabel(
      channel ? QStringLiteral("From the channel \u2014 the file and channel arguments are set by "
                               "the admin; your own arguments are yours to change.")
              : QStringLiteral("Your launch target."));
  note->setWordWrap(true);
  layout->addWidget(note);

  auto* form = new QFormLayout;
  labelEdit = new QLineEdit(fields.label);
  // Label and file are disabled for a channel target, and saveLaunchSettings leaves them out of
  // its override as well.
  labelEdit->setEnabled(!channel);
  form->addRow(QStringLiteral("Label:"), labelEdit);
  fileEdit = new QLineEdit(fields.exe);
  fileEdit->setEnabled(!channel);
  form->addRow(QStringLiteral("File to run:"), fileEdit);
  preArgsEdit = new QLineEdit(fields.preArgs);
  form->addRow(QStringLiteral("Your arguments:"), preArgsEdit);
  ignoreServerBox = new QCheckBox(QStringLiteral("Ignore channel arguments"));
  ignoreServerBox->setChecked(fields.ignoreServer);
  const QString channelArgs = target.value(QStringLiteral("admin_args")).toString();
  // The channel rows also appear for an own target that carries channel arguments, since those are
  // part of its command line and the check box decides about them.
  if (channel || !channelArgs.isEmpty()) {
    auto* args = new QLabel(channelArgs.isEmpty() ? QStringLiteral("(none set by the channel)")
                                                  : channelArgs);
    args->setStyleSheet(QStringLiteral("font-style:italic;"));
    form->addRow(QStringLiteral("Then channel args:"), args);
    form->addRow(ignoreServerBox);
  } else {
    // Not shown, but Save writes its value back unchanged.
    ignoreServerBox->setParent(this);
    // A child widget outside the layout would otherwise appear in the dialog's corner when the
    // dialog is shown.
    ignoreServerBox->hide();
  }
  postArgsEdit = new QLineEdit(fields.postArgs);
  form->addRow(QStringLiteral("Then your arguments:"), postArgsEdit);
  layout->addLayout(form);

  summary = new QLabel;
  summary->setWordWrap(true);
  followTheme(summary, [summary = summary] {
    summary->setStyleSheet(QStringLiteral("color:%1;padding-top:6px;").arg(linkColour()));
  });
  layout->addWidget(summary);
  // The fields were filled before any signal was connected, so the first preview needs this direct
  // call.
  updateLaunchSummary();
  // The label is left out because the command line does not contain it.
  for (QLineEdit* field : {fileEdit, preArgsEdit, postArgsEdit}) {
    connect(field, &QLineEdit::textChanged, this, &LaunchSettingsDialog::updateLaunchSummary);
  }
  connect(ignoreServerBox, &QCheckBox::toggled, this, &LaunchSettingsDialog::updateLaunchSummary);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
  // Save does not go straight to accept, so a failed write can keep the dialog open.
  connect(buttons, &QDialogButtonBox::accepted, this, &LaunchSettingsDialog::saveLaunchSettings);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

// Starting from the whole effective target keeps values without a field here, such as
// "admin_args". Inserting "pre_args" even when empty stops launchCommandLine from falling back to
// an old "args" the user has just cleared.
QJsonObject LaunchSettingsDialog::previewLaunchTarget() const {
  QJsonObject preview = target;
  preview.insert(QStringLiteral("exe"), fileEdit->text().trimmed());
  preview.insert(QStringLiteral("pre_args"), preArgsEdit->text());
  preview.insert(QStringLiteral("post_args"), postArgsEdit->text());
  preview.insert(QStringLiteral("ignore_server"), ignoreServerBox->isChecked());
  return preview;
}

void LaunchSettingsDialog::updateLaunchSummary() {
  summary->setText(QStringLiteral("Runs:  %1").arg(launchCommandLine(previewLaunchTarget())));
}

// The reference is taken from the target as opened, not from the fields. After renaming "Run" to
// "Debug", the search must still look for "Run", which is what the file holds.
void LaunchSettingsDialog::saveLaunchSettings() {
  const TargetEdit edit = editStoredTarget(
      config_, subscriptionName, LaunchTargetRef::of(target), [this](QJsonObject& r) {
        r.insert(QStringLiteral("pre_args"), preArgsEdit->text());
        r.insert(QStringLiteral("post_args"), postArgsEdit->text());
        r.insert(QStringLiteral("ignore_server"), ignoreServerBox->isChecked());
        if (channel) {
          r.insert(QStringLiteral("favorite"), true);
          return;
        }
        r.insert(QStringLiteral("label"), storedLaunchLabel(labelEdit->text()));
        r.insert(QStringLiteral("exe"), fileEdit->text().trimmed());
        // "pre_args" now holds the text that the form may have taken from "args", so the older key
        // goes.
        r.remove(QStringLiteral("args"));
      });
  switch (edit.result) {
    case TargetEditResult::NoSubscription:
      reject();
      return;
    case TargetEditResult::TargetGone:
      // Set before the dialog closes, so that the caller can tell this case from a plain cancel
      // through targetWasGone.
      targetGone = true;
      QMessageBox::warning(this, QStringLiteral("Details & edit"),
                           QStringLiteral("This launch target changed while the dialog was open "
                                          "(for example when the channel's launch targets were "
                                          "updated). Your change was not saved."));
      reject();
      return;
    case TargetEditResult::NotWritten:
      // The dialog stays open with what was typed.
      warnLaunchEditNotWritten(this, QStringLiteral("Details & edit"), edit.error);
      return;
    case TargetEditResult::Saved:
    case TargetEditResult::Unchanged:
      // Saving without a difference closes the dialog as a success too.
      accept();
      return;
  }
}
