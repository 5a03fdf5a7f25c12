// The Settings page: five step buttons over five step pages. Every control
// writes its setting the moment it changes; there is no Apply button. The
// Invites and Fennick steps are built by their owners and handed in.
#pragma once

#include <QCoreApplication>
#include <QList>
#include <QString>
#include <QWidget>
#include <functional>

#include "common/client_context.h"
#include "common/page.h"

class QPushButton;
class QStackedWidget;

class SettingsPage : public Page {
  Q_OBJECT

 public:
  using StepBuilder = std::function<QWidget*()>;
  SettingsPage(const ClientContext& ctx, const StepBuilder& invitesStep,
               const StepBuilder& fennickStep, QWidget* parent = nullptr);

  static constexpr int kFennickStep = 3;

  void styleSettingsSteps();
  // Makes that step current: its button bold, its page shown.
  void showSettingsStep(int step);
  int currentSettingsStep() const { return settingsStep; }
  // "Reset client…": asks, starts clientProgram to clear everything once
  // this client has gone, and quits.
  void resetClient();
  QWidget* buildSettingsGeneral();
  QWidget* buildSettingsAutoSync();
  QWidget* buildSettingsAbout();

  // Public: the documentation capture and the tests select steps and read
  // the page through them.
  QStackedWidget* settingsStack = nullptr;
  QList<QPushButton*> settingsStepButtons;
  // The program that "Reset client…" starts again: this client itself.
  QString clientProgram = QCoreApplication::applicationFilePath();

 signals:
  // The Fennick step became the current one (its state is looked up afresh).
  void fennickStepShown();

 private:
  ClientContext ctx;
  int settingsStep = 0;
};
