// The main window's side of the Subscriptions page.
#include <QListWidget>

#include "pages/subscriptions/subscriptions_page.h"
#include "window/main_window.h"

QWidget* MainWindow::buildSubscriptions() {
  SubscriptionsPageContext context;
  context.scheduler = scheduler;
  context.reconciler = reconciler;
  context.network = &network;
  context.statusBar = statusBar();
  // Created without a parent: the caller has to put the returned widget into a layout or container
  // that takes ownership.
  subscriptionsPage = new SubscriptionsPage(context);
  connect(subscriptionsPage, &SubscriptionsPage::addSubscriptionRequested, this,
          &MainWindow::addSubscriptionWizard);
  connect(subscriptionsPage, &SubscriptionsPage::unsubscribed, this,
          &MainWindow::refreshServerList);
  connect(subscriptionsPage, &SubscriptionsPage::channelDetailsApplied, this,
          [this](const QString&, bool stored) {
            // An answer that left config.json as it was cannot have changed the launch targets, so
            // the favourites need no refill.
            if (stored) refreshFavorites();
          });
  connectLaunchEditor();
  connect(subscriptionsPage, &SubscriptionsPage::launchPanelRequested, this,
          &MainWindow::refreshLaunchPanel);
  return subscriptionsPage;
}

void MainWindow::refreshSubscriptionList() { subscriptionsPage->refreshSubscriptionList(); }

void MainWindow::selectSubscription(const QString& name) {
  // The navigation moves even when no subscription has that name; in that case the page keeps its
  // current row.
  navList->setCurrentRow(2);
  subscriptionsPage->selectSubscriptionRow(name);
}
