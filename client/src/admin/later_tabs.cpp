// Admin tabs that come with later versions of the client: the tabs show an
// empty-state card, and their reloads do nothing.
#include "ui/main_window.h"
#include "ui/painted_icons.h"

namespace {

QWidget* laterTab(const QString& title) {
  return emptyStatePage(title, QStringLiteral("Nothing to show here yet."), nullptr);
}

}  // namespace

QWidget* MainWindow::buildAdminStorage() { return laterTab(QStringLiteral("Storage")); }

void MainWindow::refreshAdminBackups() {}
