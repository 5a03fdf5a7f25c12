// Pages whose content comes with later versions of the client: until then
// each shows an empty-state card, and the hooks that the frame and the
// scheduler call keep their place.
#include <QLabel>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "pages/history/history_page.h"
#include "ui/main_window.h"
#include "ui/painted_icons.h"

namespace {

QWidget* comingPage(const QString& title) {
  return emptyStatePage(title, QStringLiteral("Nothing to show here yet."), nullptr);
}

}  // namespace

QWidget* MainWindow::buildFavorites() { return comingPage(QStringLiteral("Favorites")); }
void MainWindow::refreshFavorites() {}
// The release feed check arrives with the self-update.
void MainWindow::checkForUpdate() {}
// Every finished sync ends the History page's running row; relaunching the
// program of a launch target comes with the launch panel.
void MainWindow::onSyncFinished(QString, bool) {
  historyPage->clearRunningDownload(pageStack->currentIndex() == 5);
}

void MainWindow::closeRunningApp() {
  pendingAppUpdate.clear();
  emit appUpdateCleared();
}
