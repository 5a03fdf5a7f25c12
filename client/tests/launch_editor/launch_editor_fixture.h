// Test support for the launch-target editor and the launch settings: a real
// quillbeckd whose channels carry launch targets, the main window on a
// configuration that follows them, and readers of the editor's form.
#pragma once

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <memory>

#include "client_testing.h"
#include "desktop_testing.h"
#include "pages/launch_editor/launch_editor_page.h"
#include "pages/subscriptions/subscriptions_page.h"
#include "quillbeck/config.h"
#include "quillbeck/launch_targets.h"
#include "quillbeck/reconciler.h"
#include "shell/sync_scheduler.h"
#include "window/main_window.h"

inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os) {
  *os << '[' << list.join("|").toStdString() << ']';
}

namespace launchtest {

// The key of a channel target's override.
QString keyOf(const QString& label, const QString& exe);
QStringList rowTexts(const QListWidget* list);
// The widget of type T under root whose text() equals text.
template <typename T>
T* withText(const QWidget* root, const QString& text) {
  for (T* w : root->findChildren<T*>()) {
    if (w->text() == text) return w;
  }
  return nullptr;
}
// The line field of a form row by its caption ("Your arguments:").
QLineEdit* fieldFor(const QWidget* root, const QString& caption);
// Replaces the field's text and presses Return, as a user finishing an edit.
void typeAndFinish(QLineEdit* field, const QString& text);
// The texts of the actions of the next popup menu, after which act picks one
// by text (or closes the menu when act is empty).
void answerNextMenu(QStringList* texts, const QString& pick);

class LaunchEditorTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The channel's launch targets on the server (a JSON array's text).
  void setChannelTargets(const std::string& channel, const std::string& targets);
  // A subscription of the team's server that follows the channel.
  QJsonObject sub(const QString& name, const QString& channel) const;
  void writeSubs(const QJsonArray& subs);
  QJsonObject stored(const QString& name) const;
  QByteArray configBytes() const { return qbdesktop::fileBytes(cfg_.file()); }
  // The window; waits until the selected (first) subscription's channel
  // answer was merged.
  void makeWindow();
  // Selects the subscription, lets its channel answer merge, and opens the
  // editor through "Configure launch".
  void openEditor(const QString& name);
  // Asks the server about the subscription's channel again and waits until
  // the answer was merged.
  void mergeChannelAgain(const QString& name);

  LaunchEditorPage* editor() const { return page_->launchEditor(); }
  QListWidget* targets() const { return editor()->targetList(); }
  QLineEdit* labelField() const;
  QLineEdit* exeField() const;
  QCheckBox* box(const QString& text) const { return withText<QCheckBox>(editor(), text); }
  QPushButton* button(const QString& text) const { return withText<QPushButton>(editor(), text); }
  QString installDir(const QString& name) const { return root_ + "/" + name; }

  qbclient::ConfigDir cfg_;
  qbclient::Team team_;
  qbtest::TempDir work_{"qblaunch"};
  QString member_;
  QString root_;
  SyncScheduler scheduler_;
  quillbeck::Reconciler reconciler_;
  std::unique_ptr<MainWindow> window_;
  SubscriptionsPage* page_ = nullptr;
  int merges_ = 0;
};

}  // namespace launchtest
