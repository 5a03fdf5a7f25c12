// The launch-target editor: page 1 of the Subscriptions page's detail stack.
// A list of one subscription's effective launch targets (the channel's
// first, then the user's own) beside a form that writes every change to
// config.json at once: line fields when editing finishes, check boxes on
// every toggle. Own targets can be added, duplicated, moved and removed;
// channel targets only take the user's arguments, "Show in Favorites" and
// duplication into an own target.
//
// The page keeps no copy of the targets: every operation reads config.json
// through the config store. It remembers which target the form shows and writes only to that
// target; when it has gone from the file meanwhile, the write is refused
// with a message and the list is reloaded.
#pragma once

#include <QIcon>
#include <QJsonObject>
#include <QString>
#include <QWidget>
#include <optional>

#include "pages/launch_editor/launch_records.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedWidget;
namespace quillbeck {
class ConfigStore;
}

class LaunchEditorPage : public QWidget {
  Q_OBJECT

 public:
  // config: the store every read and change of the targets goes through.
  explicit LaunchEditorPage(const quillbeck::ConfigStore& config, QWidget* parent = nullptr);

  // Shows the targets of that subscription with the first row selected.
  void open(const QString& subscription);
  // The subscription shown; kept after the page is left.
  QString subscriptionName() const { return launchEditorSubscription; }
  // The subscription's name, or "<name>    ·    Launch: <label>".
  QString launchPageTitle(const QString& label) const;

  void refreshLaunchTargetList(int row);
  void loadLaunchTargetForm();
  // False when the target of the form had gone from config.json or the
  // file could not be written (the person was told, and the list reloaded).
  bool saveLaunchTarget();
  void addLaunchTarget();
  void duplicateLaunchTarget();
  void removeLaunchTarget();
  void moveLaunchTarget(int step);
  void chooseLaunchExecutable();
  void showLaunchTargetMenu(const QPoint& position);

  // The subscription and the target that the form shows, as config.json
  // holds them now; false when the form shows none or it has gone.
  bool shownTarget(QJsonObject* subscription, QJsonObject* target) const;

  QListWidget* targetList() const { return list; }

 signals:
  // The page's title for the Subscriptions page's back toolbar.
  void titleChanged(QString title);
  // config.json's launch targets or overrides of the subscription changed.
  void launchTargetsChanged();
  // "Test launch" from the button or the context menu.
  void testLaunchRequested();

 private:
  QWidget* buildForm();
  LaunchTargetFields formFields() const;
  // Whether the list's rows show these targets' labels in this order.
  bool rowsMatch(const QJsonArray& targets) const;
  // After a write that found the target gone: says so and reloads.
  void refuseGoneTarget();
  // A change that config.json did not take: the person is told why.
  void refuseUnwritten(const QString& error);
  // Selects the row after a write; rebuilds the list when rows moved.
  void showWritten(const TargetEdit& edit);

  // The stored subscription of that name, as config.json holds it now;
  // empty when there is none.
  QJsonObject storedSubscription(const QString& name) const;

  const quillbeck::ConfigStore& config_;
  QString launchEditorSubscription;
  bool loading = false;
  std::optional<LaunchTargetRef> shown;

  QListWidget* list = nullptr;
  QWidget* listColumn = nullptr;
  QStackedWidget* formStack = nullptr;
  QLineEdit* labelEdit = nullptr;
  QLineEdit* exeEdit = nullptr;
  QPushButton* browseButton = nullptr;
  QCheckBox* allowOutsideBox = nullptr;
  QLineEdit* preArgsEdit = nullptr;
  QLabel* channelArgsLabel = nullptr;
  QCheckBox* ignoreServerBox = nullptr;
  QLineEdit* postArgsEdit = nullptr;
  QCheckBox* favoriteBox = nullptr;
  QPushButton* removeButton = nullptr;
};
