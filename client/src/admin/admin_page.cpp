// The Admin page's place in the window until the admin console arrives.
#include "ui/main_window.h"
#include "ui/painted_icons.h"

QWidget* MainWindow::buildAdminPage() {
  return emptyStatePage(QStringLiteral("Admin"), QStringLiteral("Nothing to show here yet."),
                        nullptr);
}

void MainWindow::refreshAdminServers() {}
