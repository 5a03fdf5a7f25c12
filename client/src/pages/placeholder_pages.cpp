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

QWidget* MainWindow::buildWelcome() {
  auto* page = new QWidget;
  auto* box = new QVBoxLayout(page);
  // The banner of a newer client release, filled by the release check.
  updateBanner = new QLabel;
  updateBanner->setWordWrap(true);
  updateBanner->hide();
  box->addWidget(updateBanner);
  box->addWidget(comingPage(QStringLiteral("Welcome to Quillbeck")), 1);
  return page;
}
QWidget* MainWindow::buildSettings() { return comingPage(QStringLiteral("Settings")); }

// The follow buttons of the Welcome page do not exist yet.
void MainWindow::updateFollowButtons() {}
