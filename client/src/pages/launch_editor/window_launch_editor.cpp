// The main window's side of the launch-target editor.
#include "pages/launch_editor/launch_editor_page.h"
#include "pages/subscriptions/subscriptions_page.h"
#include "window/main_window.h"

void MainWindow::connectLaunchEditor() {
  LaunchEditorPage* editor = subscriptionsPage->launchEditor();
  connect(editor, &LaunchEditorPage::launchTargetsChanged, this, &MainWindow::refreshFavorites);
  connect(editor, &LaunchEditorPage::testLaunchRequested, this, &MainWindow::testLaunchSelected);
}

void MainWindow::saveLaunchTarget() { subscriptionsPage->launchEditor()->saveLaunchTarget(); }

void MainWindow::testLaunchSelected() {
  LaunchEditorPage* editor = subscriptionsPage->launchEditor();
  // A field still being edited is part of the test; a refused write stops it.
  if (!editor->saveLaunchTarget()) return;
  QJsonObject subscription;
  QJsonObject target;
  if (editor->shownTarget(&subscription, &target)) launchTarget(subscription, target);
}
