// Pages whose content comes with later versions of the client: until then
// each shows an empty-state card, and the hooks that the frame and the
// scheduler call keep their place.
#include <QLabel>

#include "ui/main_window.h"
#include "ui/painted_icons.h"

namespace {

QWidget* comingPage(const QString& title) {
  return emptyStatePage(title, QStringLiteral("Nothing to show here yet."), nullptr);
}

}  // namespace

QWidget* MainWindow::buildWelcome() { return comingPage(QStringLiteral("Welcome to Quillbeck")); }
QWidget* MainWindow::buildFavorites() { return comingPage(QStringLiteral("Favorites")); }
QWidget* MainWindow::buildSubscriptions() { return comingPage(QStringLiteral("Subscriptions")); }
QWidget* MainWindow::buildHistory() { return comingPage(QStringLiteral("History")); }
QWidget* MainWindow::buildSettings() { return comingPage(QStringLiteral("Settings")); }

void MainWindow::refreshFavorites() {}
void MainWindow::refreshHistoryTable() {}
// The follow buttons of the Welcome page do not exist yet.
void MainWindow::updateFollowButtons() {}
// The release feed check arrives with the self-update.
void MainWindow::checkForUpdate() {}
void MainWindow::logDownload(const QString&, const QString&, const QString&) {}
void MainWindow::onSyncFinished(QString, bool) {}

void MainWindow::closeRunningApp() {
  pendingAppUpdate.clear();
  emit appUpdateCleared();
}
