// Admin tabs and channel assignments that come with later versions of the
// client: the tabs show an empty-state card, and their reloads and the
// assignment actions say so in the status bar.
#include <QStatusBar>

#include "ui/main_window.h"
#include "ui/painted_icons.h"

namespace {

QWidget* laterTab(const QString& title) {
  return emptyStatePage(title, QStringLiteral("Nothing to show here yet."), nullptr);
}

}  // namespace

QWidget* MainWindow::buildAdminUsers() { return laterTab(QStringLiteral("Users")); }
QWidget* MainWindow::buildAdminGroups() { return laterTab(QStringLiteral("Groups")); }
QWidget* MainWindow::buildAdminInvites() { return laterTab(QStringLiteral("Invites")); }
QWidget* MainWindow::buildAdminSso() { return laterTab(QStringLiteral("SSO")); }

void MainWindow::refreshAdminUsers() {}
void MainWindow::refreshAdminGroups() {}
void MainWindow::refreshAdminInvites() {}
void MainWindow::refreshAdminSso() {}

void MainWindow::adminAssignChannelGroups(const QString&) {
  statusBar()->showMessage(QStringLiteral("Assigning groups is not available yet."), 4000);
}
void MainWindow::adminAssignChannelUsers(const QString&) {
  statusBar()->showMessage(QStringLiteral("Assigning users is not available yet."), 4000);
}
void MainWindow::adminAssignChannelPublishers(const QString&) {
  statusBar()->showMessage(QStringLiteral("Assigning publishers is not available yet."), 4000);
}
