// The "Add subscription" wizard: pick a configured server, then tick the
// channels to follow and untick the ones to leave; one Apply makes every
// change at once. Adding a server from the wizard and what the other pages
// must show afterwards are said by signals.
#pragma once

#include <QDialog>
#include <QString>

#include "common/client_context.h"

class QListWidget;
class QPushButton;
class QStackedWidget;

class AddSubscriptionWizard : public QDialog {
  Q_OBJECT

 public:
  AddSubscriptionWizard(const ClientContext& context, QWidget* parent);

 signals:
  // "+ Add a server…": the receiver runs the Add server dialog before the
  // signal returns; the wizard then lists the servers again.
  void addServerRequested();
  void subscriptionsChanged();
  // The first subscription the Apply made.
  void subscriptionChosen(QString name);

 private:
  void fillServers(const QString& select);
  bool selectedServerHasToken() const;
  void updateApply() const;
  void enableNext() const;
  void showStep(int step) const;
  void loadChannels(const QString& url);
  void next();
  void addServer();
  void apply();

  ClientContext ctx;
  QPushButton* chooseStep = nullptr;
  QPushButton* selectStep = nullptr;
  QStackedWidget* pages = nullptr;
  QListWidget* servers = nullptr;
  QListWidget* channels = nullptr;
  QPushButton* addServerButton = nullptr;
  QPushButton* back = nullptr;
  QPushButton* nextButton = nullptr;
  QPushButton* applyButton = nullptr;
  // Counts channel requests, so that only the newest answer fills the list.
  int request = 0;
};
