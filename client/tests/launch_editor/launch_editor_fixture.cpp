/*
 * Drives the launch-target editor in a real main window against a test server. A test sets the
 * channel's targets, writes the configuration, makes the window and opens the editor, in that
 * order, because the window works from what the server and the file hold by then. Merges arrive
 * asynchronously, so a counter raised by the page's signal tells the helpers when one is done.
 * Menus are answered by a timer set up beforehand.
 */
#include "launch_editor_fixture.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QTimer>

namespace launchtest {

QString keyOf(const QString& label, const QString& exe) {
  return quillbeck::launchTargetKey(QJsonObject{{"label", label}, {"exe", exe}});
}

QStringList rowTexts(const QListWidget* list) {
  QStringList texts;
  for (int i = 0; i < list->count(); ++i) texts << list->item(i)->text();
  return texts;
}

// Goes from the caption to the field through the label's buddy. The caption must match exactly;
// without a match, or with a buddy of another type, the result is null.
QLineEdit* fieldFor(const QWidget* root, const QString& caption) {
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (label->text() == caption) return qobject_cast<QLineEdit*>(label->buddy());
  }
  return nullptr;
}

// setText alone does not emit editingFinished; the Return key does.
void typeAndFinish(QLineEdit* field, const QString& text) {
  field->setText(text);
  QTest::keyClick(field, Qt::Key_Return);
}

// Call it before the menu opens, and keep texts alive until it has closed. The timer looks every
// 10 ms until a popup menu is active, which works while the menu runs its own event loop.
void answerNextMenu(QStringList* texts, const QString& pick) {
  QTimer::singleShot(0, [texts, pick] {
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, texts, pick] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      if (!menu) return;
      timer->stop();
      timer->deleteLater();
      QAction* chosen = nullptr;
      for (QAction* action : menu->actions()) {
        texts->append(action->isSeparator() ? QStringLiteral("-") : action->text());
        if (!pick.isEmpty() && action->text() == pick) chosen = action;
      }
      if (chosen) {
        menu->setActiveAction(chosen);
        QTest::keyClick(menu, Qt::Key_Return);
      } else {
        menu->close();
      }
    });
    timer->start(10);
  });
}

void LaunchEditorTest::SetUp() {
  QSettings().clear();
  member_ = QString::fromStdString(team_.token("mem"));
  root_ = QString::fromStdString((work_.path() / "builds").string());
}

void LaunchEditorTest::TearDown() {
  // The window goes first, so settings written during its destruction are cleared too.
  window_.reset();
  QSettings().clear();
}

void LaunchEditorTest::setChannelTargets(const std::string& channel, const std::string& targets) {
  // Creates the channel on first use. A failed ASSERT here leaves only this helper, not the
  // calling test.
  if (team_.call("GET", "/api/channels/" + channel).status == 404) {
    ASSERT_EQ(team_.call("POST", "/api/channels/" + channel).status, 200);
  }
  const auto r = team_.call("POST", "/api/channels/" + channel + "/launch",
                            "{\"launch_targets\":" + targets + "}");
  ASSERT_EQ(r.status, 200) << r.body;
}

QJsonObject LaunchEditorTest::sub(const QString& name, const QString& channel) const {
  QJsonObject s = qbclient::subscription(name, team_.url(), channel, installDir(name), member_);
  s.insert("interval_seconds", 0);
  s.insert("engine", "wendle");
  return s;
}

void LaunchEditorTest::writeSubs(const QJsonArray& subs) {
  const QJsonObject config{
      {"schema_version", 2},
      {"servers",
       QJsonArray{QJsonObject{
           {"server", team_.url()}, {"token", member_}, {"install_root", root_}, {"sso", false}}}},
      {"subscriptions", subs}};
  ASSERT_TRUE(quillbeck::saveConfig(config));
}

QJsonObject LaunchEditorTest::stored(const QString& name) const {
  return quillbeck::findSubscription(quillbeck::loadConfig(), name);
}

void LaunchEditorTest::makeWindow() {
  window_ = std::make_unique<MainWindow>(&scheduler_, &reconciler_);
  page_ = window_->page<SubscriptionsPage>();
  // Connected before the page is shown, so the first merge is counted.
  QObject::connect(page_, &SubscriptionsPage::channelDetailsApplied, [this] { ++merges_; });
  window_->navigation()->setCurrentRow(2);
  if (!page_->selectedSubscriptionName().isEmpty()) {
    ASSERT_TRUE(qbdesktop::waitFor([this] { return merges_ > 0; }, 20000));
  }
}

// A subscription that is already selected was merged in makeWindow; waiting for another merge
// would time out.
void LaunchEditorTest::openEditor(const QString& name) {
  if (page_->selectedSubscriptionName() != name) {
    const int before = merges_;
    page_->selectSubscriptionRow(name);
    ASSERT_TRUE(qbdesktop::waitFor([&] { return merges_ > before; }, 20000));
  }
  page_->action("Configure launch")->trigger();
  ASSERT_EQ(editor()->subscriptionName(), name);
}

void LaunchEditorTest::mergeChannelAgain(const QString& name) {
  // Read before the fetch, so an earlier merge cannot end the wait.
  const int before = merges_;
  page_->fetchChannelDetails(name);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return merges_ > before; }, 20000));
}

QLineEdit* LaunchEditorTest::labelField() const {
  return fieldFor(editor(), QStringLiteral("Label:"));
}

QLineEdit* LaunchEditorTest::exeField() const {
  for (QLineEdit* f : editor()->findChildren<QLineEdit*>()) {
    if (f->placeholderText() == QLatin1String("Game.exe")) return f;
  }
  return nullptr;
}

}  // namespace launchtest
