// The main window's side of the History page.
#include <QStackedWidget>

#include "pages/history/download_history.h"
#include "pages/history/history_page.h"
#include "window/main_window.h"

namespace {
// The History page's index in pageStack: if the pages are reordered this must follow, or
// onSyncProgress passes the wrong pageShown.
constexpr int kHistoryPage = 5;
}

QWidget* MainWindow::buildHistory() {
  historyPage = new HistoryPage(downloadHistoryPath());
  return historyPage;
}

void MainWindow::refreshHistoryTable() {
  // A refresh that comes while no page is set does nothing.
  if (historyPage) historyPage->refreshHistoryTable();
}

void MainWindow::logDownload(const QString& sub, const QString& outcome, const QString& detail) {
  historyPage->logDownload(sub, outcome, detail);
}

void MainWindow::onSyncProgress(const QString& sub, int pct) {
  historyPage->onSyncProgress(sub, pct, pageStack->currentIndex() == kHistoryPage);
}
