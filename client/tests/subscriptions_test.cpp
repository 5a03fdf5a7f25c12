// The Subscriptions page on the real quillbeckd: the list and its toolbar,
// following and leaving channels, the inspector, and the channel details
// that a subscription copies from its server.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QToolBar>
#include <chrono>
#include <functional>
#include <future>

#include "client_testing.h"
#include "common/server_helpers.h"
#include "desktop_testing.h"
#include "pages/favorites/favorites_page.h"
#include "pages/launch_editor/launch_editor_page.h"
#include "pages/servers/servers_page.h"
#include "pages/subscriptions/subscription_ops.h"
#include "pages/subscriptions/subscriptions_page.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/launch_targets.h"
#include "quillbeck/reconciler.h"
#include "screen_layout.h"
#include "shell/config_watch.h"
#include "shell/sync_scheduler.h"
#include "ui/engine_badge.h"
#include "ui/painted_icons.h"
#include "ui/small_widgets.h"
#include "ui/theme.h"
#include "window/main_window.h"
#include "window/tray.h"

namespace {

namespace fs = std::filesystem;
using qbclient::str;
using qbdesktop::fileBytes;

QStringList rowTexts(const QListWidget* list) {
  QStringList texts;
  for (int i = 0; i < list->count(); ++i) texts << list->item(i)->text();
  return texts;
}

template <typename T>
T* labelled(QWidget* root, const QString& text) {
  for (T* w : root->findChildren<T*>()) {
    if (w->text() == text) return w;
  }
  return nullptr;
}

class Subscriptions : public ::testing::Test {
 protected:
  void SetUp() override {
    QSettings().clear();
    member_ = QString::fromStdString(team_.token("mem"));
    root_ = QString::fromStdString((work_.path() / "builds").string());
  }
  void TearDown() override { QSettings().clear(); }

  QJsonObject server(const QString& url, const QString& installRoot = {}) const {
    return {{"server", url}, {"token", member_}, {"install_root", installRoot}, {"sso", false}};
  }
  QJsonObject sub(const QString& name, const QString& channel) const {
    QJsonObject s = qbclient::subscription(name, team_.url(), channel, root_ + "/" + name, member_);
    s.insert("interval_seconds", 0);
    // As the channel's answer says, so that showing it writes nothing.
    s.insert("engine", "wendle");
    return s;
  }
  void writeConfig(const QJsonArray& subs, const QJsonArray& servers = {}) {
    QJsonObject config{{"schema_version", 2}, {"subscriptions", subs}};
    config.insert("servers", servers.isEmpty() ? QJsonArray{server(team_.url(), root_)} : servers);
    ASSERT_TRUE(quillbeck::saveConfig(config));
  }
  QJsonObject stored(const QString& name) const {
    return quillbeck::findSubscription(quillbeck::loadConfig(), name);
  }
  void makeWindow() {
    window_ = std::make_unique<MainWindow>(&scheduler_, &reconciler_);
    page_ = window_->page<SubscriptionsPage>();
  }
  bool settle(int timeoutMs = 60000) {
    return qbdesktop::waitFor(
        [this] { return scheduler_.running().isEmpty() && scheduler_.waiting().isEmpty(); },
        timeoutMs);
  }
  QLabel* valueOf(const QString& formLabel) {
    // The value label stands right after its caption in the form.
    const QList<QLabel*> labels = page_->findChildren<QLabel*>();
    for (int i = 0; i + 1 < labels.size(); ++i) {
      if (labels[i]->text() == formLabel) return labels[i + 1];
    }
    return nullptr;
  }

  qbclient::ConfigDir cfg_;
  qbclient::Team team_;
  qbtest::TempDir work_{"qbsubs"};
  QString member_;
  QString root_;
  SyncScheduler scheduler_;
  quillbeck::Reconciler reconciler_;
  std::unique_ptr<MainWindow> window_;
  SubscriptionsPage* page_ = nullptr;
};

TEST_F(Subscriptions, EmptyStateThenFollowingAChannelListsAndSyncsIt) {
  team_.publish("nightly", "n1", {{"bin/app", "v1"}});
  writeConfig({});
  makeWindow();
  QToolBar* toolbar = nullptr;
  for (QToolBar* bar : page_->findChildren<QToolBar*>()) {
    if (bar->actions().contains(page_->action("Sync all now"))) toolbar = bar;
  }
  ASSERT_NE(toolbar, nullptr);
  EXPECT_FALSE(toolbar->isVisibleTo(page_));
  EXPECT_EQ(window_->statusBar()->currentMessage(), "No subscriptions");
  EXPECT_NE(labelled<QLabel>(page_, "No subscriptions yet"), nullptr);
  QPushButton* accent = labelled<QPushButton>(page_, "+  Add subscription");
  ASSERT_NE(accent, nullptr);
  // Both buttons open the add-subscription wizard; each is closed again.
  QSignalSpy wizard(page_, &SubscriptionsPage::addSubscriptionRequested);
  int wizardsShown = 0;
  const auto closeWizard = [&wizardsShown](QDialog* dialog) {
    ++wizardsShown;
    dialog->reject();
  };
  qbdesktop::answerNextDialog(closeWizard);
  accent->click();
  qbdesktop::answerNextDialog(closeWizard);
  labelled<QPushButton>(page_, "+ Add subscription")->click();
  EXPECT_EQ(wizard.count(), 2);
  EXPECT_EQ(wizardsShown, 2);

  QSignalSpy finished(&scheduler_, &SyncScheduler::syncFinished);
  quillbeck::ConfigStore store;
  ClientContext context;
  context.scheduler = &scheduler_;
  context.config = &store;
  const QString name = followChannel(context, team_.url(), "nightly", nullptr);
  EXPECT_EQ(name, "nightly");
  EXPECT_EQ(scheduler_.running(), QStringList{"nightly"});  // the first sync starts at once
  EXPECT_TRUE(toolbar->isVisibleTo(page_));
  EXPECT_EQ(rowTexts(page_->list()), QStringList({"nightly"}));
  EXPECT_EQ(page_->list()->currentRow(), 0);
  EXPECT_EQ(window_->statusBar()->currentMessage(), "1 subscription(s)");
  const QJsonObject s = stored("nightly");
  EXPECT_EQ(QStringList(s.keys()), QStringList({"channel", "dir", "interval_seconds", "name",
                                                "self_heal", "server", "token"}));
  EXPECT_EQ(s["dir"].toString(), root_ + "/nightly");
  EXPECT_EQ(s["interval_seconds"].toInt(), -1);
  EXPECT_EQ(s["token"].toString(), member_);

  ASSERT_TRUE(settle());
  ASSERT_EQ(finished.count(), 1);
  EXPECT_TRUE(finished.at(0).at(1).toBool());
  // The inspector shows the scheduler's line of the real sync.
  bool shown = false;
  for (const MiddleElidedLabel* label : page_->findChildren<MiddleElidedLabel*>()) {
    shown |= label->fullText() == scheduler_.status("nightly") && label->fullText().contains("n1");
  }
  EXPECT_TRUE(shown) << str(scheduler_.status("nightly"));
  EXPECT_TRUE(fs::exists(fs::path(str(root_)) / "nightly" / "bin" / "app"));
}

TEST_F(Subscriptions, FollowingChoosesNameAndFolderOrRefuses) {
  const QString other = "http://127.0.0.1:1";  // a second server; nothing is asked of it
  struct Case {
    const char* what;
    QJsonArray servers;
    QJsonArray subs;
    QString server;
    QString channel;
    QString name;  // empty: refused
    QString dir;
  };
  const QString home = quillbeck::defaultInstallRoot();
  const std::vector<Case> cases = {
      {"no install root: the default root",
       {QJsonObject{{"server", other}, {"token", "t"}}},
       {},
       other,
       "nightly",
       "nightly",
       home + "/nightly"},
      {"root with a trailing slash",
       {server(team_.url(), root_ + "/")},
       {},
       team_.url(),
       "nightly",
       "nightly",
       root_ + "/nightly"},
      {"a relative root is made absolute",
       {server(team_.url(), "rel/builds")},
       {},
       team_.url(),
       "nightly",
       "nightly",
       QDir::currentPath() + "/rel/builds/nightly"},
      {"same channel of a second server under one root",
       {server(team_.url(), root_), server(other, root_)},
       {QJsonObject{{"name", "nightly"},
                    {"server", team_.url()},
                    {"channel", "nightly"},
                    {"dir", root_ + "/nightly"}}},
       other,
       "nightly",
       "nightly-2",
       root_ + "/nightly-2"},
      {"name taken but folder free",
       {server(team_.url(), root_)},
       {QJsonObject{
           {"name", "nightly"}, {"server", team_.url()}, {"channel", "x"}, {"dir", root_ + "/x"}}},
       team_.url(),
       "nightly",
       "nightly-2",
       root_ + "/nightly"},
      {"two dots", {server(team_.url(), root_)}, {}, team_.url(), "..", "", ""},
      {"one dot", {server(team_.url(), root_)}, {}, team_.url(), ".", "", ""},
      {"slash", {server(team_.url(), root_)}, {}, team_.url(), "a/b", "", ""},
      {"backslash", {server(team_.url(), root_)}, {}, team_.url(), "a\\b", "", ""},
      {"empty", {server(team_.url(), root_)}, {}, team_.url(), "", "", ""},
  };
  quillbeck::ConfigStore store;
  ClientContext context;
  context.config = &store;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeConfig(c.subs, c.servers);
    const QByteArray before = fileBytes(cfg_.file());
    QString error;
    const QString name = followChannel(context, c.server, c.channel, &error);
    EXPECT_EQ(name, c.name);
    if (c.name.isEmpty()) {
      EXPECT_FALSE(error.isEmpty());
      EXPECT_EQ(fileBytes(cfg_.file()), before);
      continue;
    }
    const QJsonObject s = stored(name);
    EXPECT_EQ(s["dir"].toString(), c.dir);
    EXPECT_EQ(s["server"].toString(), c.server);
    EXPECT_EQ(s["channel"].toString(), c.channel);
  }
}

TEST_F(Subscriptions, ToolbarFollowsSelectionAndManagedMarker) {
  QJsonObject managed = sub("m", "alpha");
  managed.insert("managed", true);
  writeConfig({sub("a", "alpha"), managed});
  makeWindow();
  EXPECT_EQ(rowTexts(page_->list()), QStringList({"a", "m  [managed]"}));
  EXPECT_EQ(page_->list()->item(1)->data(Qt::UserRole).toString(), "m");
  QAction* unsub = page_->action("Unsubscribe");
  ASSERT_NE(unsub, nullptr);
  page_->selectSubscriptionRow("m");
  EXPECT_FALSE(unsub->isEnabled());
  EXPECT_EQ(unsub->toolTip(),
            "Managed subscriptions are removed by changing the server assignment");
  for (const char* text :
       {"Sync now", "Force sync", "Open folder", "Configure launch", "Sync all now", "Refresh"}) {
    EXPECT_TRUE(page_->action(text)->isEnabled()) << text;
  }
  QSignalSpy opened(page_, &SubscriptionsPage::folderOpened);
  page_->action("Open folder")->trigger();
  ASSERT_EQ(opened.count(), 1);
  EXPECT_EQ(opened.at(0).at(0).toString(), root_ + "/m");
  page_->selectSubscriptionRow("a");
  EXPECT_TRUE(unsub->isEnabled());
  EXPECT_EQ(unsub->toolTip(), "Unsubscribe");  // no tooltip of its own: the action's text

  // No row: only "Force sync" (and the two global actions) stay enabled,
  // and it does nothing.
  page_->list()->setCurrentRow(-1);
  page_->updateSubscriptionActions();
  EXPECT_FALSE(page_->action("Sync now")->isEnabled());
  EXPECT_FALSE(unsub->isEnabled());
  EXPECT_TRUE(page_->action("Force sync")->isEnabled());
  page_->action("Force sync")->trigger();
  page_->action("Sync now")->trigger();
  EXPECT_TRUE(scheduler_.running().isEmpty());
  EXPECT_TRUE(scheduler_.waiting().isEmpty());

  // "Configure launch" enters the editor mode, a row change leaves it.
  page_->selectSubscriptionRow("a");
  page_->action("Configure launch")->trigger();
  EXPECT_TRUE(page_->findChild<QWidget*>("listColumn")->isHidden());
  page_->selectSubscriptionRow("m");
  EXPECT_FALSE(page_->findChild<QWidget*>("listColumn")->isHidden());
}

TEST_F(Subscriptions, RefreshKeepsTheSelectionByNameAndUnsubscribeAsksFirst) {
  team_.publish("alpha", "a1", {{"app", "x"}});
  writeConfig({sub("a", "alpha"), sub("b", "alpha"), sub("c", "alpha")});
  makeWindow();
  window_->showPage<SubscriptionsPage>()->selectSubscriptionRow("b");
  EXPECT_EQ(window_->navigation()->currentRow(), 2);
  EXPECT_EQ(page_->selectedSubscriptionName(), "b");
  writeConfig({sub("new1", "alpha"), sub("new2", "alpha"), sub("b", "alpha")});
  window_->page<SubscriptionsPage>()->refreshSubscriptionList();
  EXPECT_EQ(page_->selectedSubscriptionName(), "b");
  EXPECT_EQ(page_->list()->currentRow(), 2);

  // Cancelled: config.json stays as it was.
  const QByteArray before = fileBytes(cfg_.file());
  QSignalSpy gone(page_, &SubscriptionsPage::unsubscribed);
  QString question;
  qbdesktop::answerNextBox([&](QMessageBox* box) {
    question = box->text();
    box->buttons().at(1)->click();
  });
  page_->action("Unsubscribe")->trigger();
  EXPECT_EQ(question, "Stop following 'b'?\n(Installed files stay on disk.)");
  EXPECT_EQ(fileBytes(cfg_.file()), before);
  EXPECT_EQ(gone.count(), 0);

  // Confirmed: the subscription goes, its files stay, the selection falls to
  // row 0 on the refresh that the scheduler's reload brings.
  scheduler_.enqueue("b", false);
  ASSERT_TRUE(settle());
  qbdesktop::answerNextBox([](QMessageBox* box) { box->buttons().at(0)->click(); });
  page_->action("Unsubscribe")->trigger();
  ASSERT_EQ(gone.count(), 1);
  EXPECT_TRUE(stored("b").isEmpty());
  EXPECT_EQ(rowTexts(page_->list()), QStringList({"new1", "new2"}));
  EXPECT_EQ(page_->list()->currentRow(), 0);
  EXPECT_TRUE(fs::exists(fs::path(str(root_)) / "b" / "app"));

  // removeSubscription takes every element of that name.
  writeConfig({sub("d", "alpha"), sub("d", "alpha"), sub("e", "alpha")});
  removeSubscription(quillbeck::ConfigStore(), &scheduler_, "d");
  EXPECT_EQ(qbclient::configSubscriptions(quillbeck::loadConfig()).size(), 1);
  removeSubscription(quillbeck::ConfigStore(), &scheduler_, "");
  EXPECT_EQ(qbclient::configSubscriptions(quillbeck::loadConfig()).size(), 1);
}

// Page 0 (the server panel) or 1 (the channel page) of the Servers page's
// detail stack.
QWidget* detailPage(ServersPage* servers, int page) {
  return servers->findChild<QStackedWidget*>("serversDetailStack")->widget(page);
}

// The tool bar that carries the page's action of that text.
QToolBar* toolbarOf(SubscriptionsPage* page, const QString& action) {
  for (QToolBar* bar : page->findChildren<QToolBar*>()) {
    if (bar->actions().contains(page->action(action))) return bar;
  }
  return nullptr;
}

// The run shelf's buttons as they stand, once the rebuilt shelf's old
// buttons are gone.
QStringList shelf(FavoritesPage* favorites) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QStringList texts;
  for (const QPushButton* button : favorites->findChildren<QPushButton*>()) {
    if (button->text().startsWith(QString::fromUtf8("\u25b6"))) texts << button->text();
  }
  texts.sort();
  return texts;
}

// Leaving a channel or a whole server on the Servers page (its panel, its
// channel browser, "Remove server") changes what every other page shows at
// once: the run shelf drops the subscription's favourites, so nothing starts
// a program in the folder it left behind, and the Subscriptions page leaves
// the launch editor that showed it. Following a channel there is said the
// same way.
TEST_F(Subscriptions, ServersPageChangesReachTheOtherPagesAtOnce) {
  team_.publish("alpha", "a1", {{"app", "x"}});
  team_.publish("beta", "b1", {{"tool", "y"}});
  const auto withFavorite = [this](const QString& name, const QString& channel,
                                   const QString& label) {
    QJsonObject s = sub(name, channel);
    s.insert("launch_targets",
             QJsonArray{QJsonObject{{"label", label}, {"exe", "app"}, {"favorite", true}}});
    return s;
  };
  const QString play = QString::fromUtf8("\u25b6  Play   \u2014   game");
  const QString tool = QString::fromUtf8("\u25b6  Tool   \u2014   other");
  const auto confirm = [] {
    qbdesktop::answerNextBox([](QMessageBox* box) { box->buttons().at(0)->click(); });
  };
  struct Case {
    const char* what;
    std::function<void(ServersPage*)> act;
    QStringList shelfAfter;
  };
  const std::vector<Case> cases = {
      {"the panel's Unsubscribe",
       [&](ServersPage* servers) {
         QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
         QPushButton* button = nullptr;
         for (const ElidedLabel* line : detailPage(servers, 0)->findChildren<ElidedLabel*>()) {
           if (line->text() == QString::fromUtf8("alpha  \u2014  following as game")) {
             button = line->parentWidget()->findChild<QPushButton*>();
           }
         }
         ASSERT_NE(button, nullptr);
         confirm();
         button->click();
       },
       {tool}},
      {"the channel browser's Unsubscribe",
       [&](ServersPage* servers) {
         servers->browseChannels();
         auto* channels = servers->findChild<QListWidget*>("channelList");
         ASSERT_TRUE(qbdesktop::waitFor([&] { return channels->count() == 2; }, 20000));
         channels->setCurrentRow(rowTexts(channels).indexOf("alpha"));
         QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
         QPushButton* button = labelled<QPushButton>(detailPage(servers, 1), "Unsubscribe");
         ASSERT_NE(button, nullptr);
         confirm();
         button->click();
       },
       {tool}},
      {"Remove server",
       [&](ServersPage* servers) {
         confirm();
         servers->removeServer();
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeConfig({withFavorite("game", "alpha", "Play"), withFavorite("other", "beta", "Tool")});
    makeWindow();
    auto* favorites = window_->page<FavoritesPage>();
    ASSERT_EQ(shelf(favorites), QStringList({play, tool}));
    // The Subscriptions page is inside the launch editor of "game".
    window_->showPage<SubscriptionsPage>()->selectSubscriptionRow("game");
    page_->showLaunchTargetsPage();
    ASSERT_TRUE(page_->launchEditor()->isVisibleTo(page_));

    auto* servers = window_->showPage<ServersPage>();
    servers->selectServer(team_.url());
    c.act(servers);
    EXPECT_TRUE(stored("game").isEmpty());

    EXPECT_EQ(shelf(favorites), c.shelfAfter);
    EXPECT_EQ(favorites->favoritesPages()->currentIndex(), c.shelfAfter.isEmpty() ? 1 : 0);
    // Not even half in the editor: its tool bar, its page and the hidden
    // list column all turned back.
    EXPECT_FALSE(page_->launchEditor()->isVisibleTo(page_));
    if (!c.shelfAfter.isEmpty()) {
      EXPECT_TRUE(toolbarOf(page_, "Sync all now")->isVisibleTo(page_));
      EXPECT_TRUE(page_->findChild<QWidget*>("listColumn")->isVisibleTo(page_));
      EXPECT_EQ(rowTexts(page_->list()), QStringList({"other"}));
    }
    // A subscription that comes later is shown in the list, not behind the
    // old editor.
    writeConfig({sub("later", "alpha")});
    page_->refreshSubscriptionList();
    EXPECT_TRUE(toolbarOf(page_, "Sync all now")->isVisibleTo(page_));
    EXPECT_TRUE(page_->findChild<QWidget*>("listColumn")->isVisibleTo(page_));
    EXPECT_FALSE(page_->launchEditor()->isVisibleTo(page_));
    window_.reset();
  }

  // Following a channel from the browser says so as well.
  writeConfig({});
  makeWindow();
  auto* servers = window_->showPage<ServersPage>();
  servers->selectServer(team_.url());
  QSignalSpy changes(servers, &Page::changed);
  servers->browseChannels();
  auto* channels = servers->findChild<QListWidget*>("channelList");
  ASSERT_TRUE(qbdesktop::waitFor([&] { return channels->count() == 2; }, 20000));
  const QString first = channels->item(0)->text();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  labelled<QPushButton>(detailPage(servers, 1), "Subscribe")->click();
  EXPECT_FALSE(stored(first).isEmpty());
  EXPECT_EQ(changes.count(), 1);
  ASSERT_TRUE(settle());
}

TEST(SubscriptionHelpers, EngineBadgeLabelAndIndex) {
  struct Case {
    QString engine;
    bool icon;
    QString label;
  };
  for (const Case& c : std::vector<Case>{{"varn", true, "Varn (delta)"},
                                         {"wendle", true, "Wendle (files)"},
                                         {"Varn", false, "checking..."},
                                         {"", false, "checking..."}}) {
    EXPECT_EQ(engineIcon(c.engine).isNull(), !c.icon) << str(c.engine);
    EXPECT_EQ(engineLabel(c.engine), c.label);
  }
  EXPECT_EQ(engineIcon("varn").availableSizes(), QList<QSize>({QSize(18, 18)}));
}

TEST_F(Subscriptions, InspectorShowsValuesAndStoresOnlyTheUsersChoices) {
  QJsonObject odd = sub("odd", "alpha");
  odd.insert("interval_seconds", 45);
  odd.insert("engine", "varn");
  odd.insert("self_heal", 5);
  QJsonObject plain = sub("plain", "alpha");
  plain.remove("interval_seconds");
  plain.insert("engine", "wendle");
  plain.insert("self_heal", 2);
  QJsonObject unknown = sub("unknown", "alpha");
  unknown.remove("engine");
  writeConfig({odd, plain, unknown});
  QSettings().setValue("sync/default_interval_seconds", 0);
  makeWindow();
  QComboBox* interval = page_->intervalCombo();
  QComboBox* heal = page_->selfHealCombo();
  EXPECT_EQ(interval->count(), 9);
  EXPECT_EQ(interval->currentText(), "Every 45 seconds");
  EXPECT_EQ(interval->currentData().toInt(), 45);
  EXPECT_EQ(heal->currentText(), "Default (global setting)");  // 5 is no level
  EXPECT_TRUE(heal->isEnabled());
  EXPECT_EQ(valueOf("Engine:")->text(), "Varn (delta)");
  EXPECT_EQ(valueOf("Channel:")->text(), "alpha");
  // The folder is elided to the inspector's width; its whole text stands.
  auto* directory = qobject_cast<MiddleElidedLabel*>(valueOf("Directory:"));
  ASSERT_NE(directory, nullptr);
  EXPECT_EQ(directory->fullText(), root_ + "/odd");
  window_->page<SubscriptionsPage>()->refreshSubscriptionList();
  EXPECT_EQ(interval->count(), 9);  // shown again: no second extra item
  EXPECT_EQ(stored("odd")["self_heal"].toInt(), 5);

  page_->selectSubscriptionRow("plain");
  EXPECT_EQ(interval->currentText(), "Default (global setting)");  // absent = the default
  EXPECT_EQ(heal->currentText(), "Full (hash every chunk)");
  EXPECT_FALSE(heal->isEnabled());
  page_->selectSubscriptionRow("unknown");
  EXPECT_EQ(valueOf("Engine:")->text(), "checking...");
  EXPECT_FALSE(heal->isEnabled());
  EXPECT_EQ(interval->currentText(), "Manual (only when I sync)");

  // Choices: only a changed value is written; the interval reloads timers.
  page_->selectSubscriptionRow("plain");
  scheduler_.reload();
  EXPECT_EQ(scheduler_.timerCount(), 1);  // odd, every 45 seconds
  const QByteArray before = fileBytes(cfg_.file());
  interval->setCurrentIndex(interval->findText("Default (global setting)"));
  EXPECT_EQ(fileBytes(cfg_.file()), before);
  interval->setCurrentIndex(interval->findText("Every minute"));
  EXPECT_EQ(stored("plain")["interval_seconds"].toInt(), 60);
  EXPECT_EQ(scheduler_.timerCount(), 2);
  page_->selectSubscriptionRow("odd");
  heal->setCurrentIndex(heal->findData(0));
  EXPECT_EQ(stored("odd")["self_heal"].toInt(), 0);

  // A choice for a subscription removed meanwhile writes nothing.
  writeConfig({plain});
  const QByteArray gone = fileBytes(cfg_.file());
  interval->setCurrentIndex(interval->findData(3600));
  EXPECT_EQ(fileBytes(cfg_.file()), gone);
  window_->page<SubscriptionsPage>()->refreshSubscriptionList();
  EXPECT_EQ(page_->selectedSubscriptionName(), "plain");
}

// At the window's start size with the theme, after a real sync and while the
// next one shows its progress: the combos keep their height (no text cut),
// the progress bar is in sight without scrolling, its figure reads at 4.5:1
// on the chunk and beside it, and the status line with
// its 64-character build id and the long install folder fit the inspector,
// elided in the middle.
TEST_F(Subscriptions, InspectorAtTheStartSizeShowsCombosWholeAndProgressInSight) {
  const std::string build = std::string("0123456789abcdef").append("0123456789abcdef") +
                            "0123456789abcdef" + "0123456789abcdef";
  team_.publish("nightly", build, {{"bin/app", "v1"}});
  QJsonObject nightly = sub("nightly", "nightly");
  // In a folder far wider than the inspector: elided, it takes one line.
  nightly.insert("dir", root_ + "/" + QString("a-deep-install-folder/").repeated(6) + "nightly");
  nightly.insert("launch_targets",
                 QJsonArray{QJsonObject{{"label", "Play"}, {"exe", "bin/app"}},
                            QJsonObject{{"label", "Editor"}, {"exe", "bin/app"}}});
  writeConfig({nightly});
  ThemeImages images;
  for (const QString theme : {"dark", "light"}) {
    SCOPED_TRACE(str(theme));
    ASSERT_TRUE(applyTheme(theme, images));
    makeWindow();
    ASSERT_EQ(window_->size(), QSize(820, 480));
    window_->navigation()->setCurrentRow(2);
    window_->show();
    page_->selectSubscriptionRow("nightly");
    scheduler_.enqueue("nightly", true);
    ASSERT_TRUE(settle());
    MiddleElidedLabel* status = nullptr;
    ASSERT_TRUE(qbdesktop::waitFor(
        [&] {
          for (auto* label : page_->findChildren<MiddleElidedLabel*>()) {
            if (label->fullText() == scheduler_.status("nightly")) status = label;
          }
          return status != nullptr;
        },
        10000));
    ASSERT_TRUE(status->fullText().contains(QString::fromStdString(build)));
    // What a running sync shows under its status line.
    auto* progress = page_->findChild<QProgressBar*>();
    ASSERT_NE(progress, nullptr);
    progress->setValue(42);
    progress->show();
    // The bar that comes into sight lays the inspector out again, which
    // takes more than one turn of the event loop (its content, then the
    // scroll area around it); until then the rows are squeezed into the old
    // height. The checks below wait for that state, not for a turn.
    const QList<QComboBox*> combos = {page_->intervalCombo(), page_->selfHealCombo()};
    qbdesktop::waitFor(
        [&] {
          for (QComboBox* combo : combos) {
            if (combo->height() < combo->sizeHint().height()) return false;
          }
          return true;
        },
        10000);
    for (QComboBox* combo : combos) {
      SCOPED_TRACE(str(combo->currentText()));
      EXPECT_TRUE(combo->isVisible());
      EXPECT_GE(combo->height(), combo->sizeHint().height());
    }
    QWidget* viewport = progress->parentWidget()->parentWidget();
    const QRect inView(progress->mapTo(viewport, QPoint(0, 0)), progress->size());
    EXPECT_TRUE(viewport->rect().contains(inView))
        << inView.y() << "+" << inView.height() << " in " << viewport->height();
    EXPECT_EQ(qbdesktop::layoutFaults(window_.get()), QStringList());
    // The figure reads on the chunk and beside it, wherever the chunk ends.
    for (const int percent : {25, 50, 75, 100}) {
      SCOPED_TRACE(percent);
      progress->setValue(percent);
      const QStringList faint = qbdesktop::faintText(window_.get());
      EXPECT_TRUE(faint.isEmpty()) << str(faint.join("; "));
    }
    const QRect statusInView(status->mapTo(viewport, QPoint(0, 0)), status->size());
    EXPECT_LE(statusInView.right(), viewport->rect().right());
    EXPECT_TRUE(status->text().contains(QString::fromStdString(build.substr(0, 4))));
    EXPECT_TRUE(status->text().contains(QString::fromStdString(build.substr(60))));
    EXPECT_FALSE(status->text().contains(QString::fromStdString(build)));
    EXPECT_EQ(status->toolTip(), status->fullText());
    window_.reset();
  }
  qApp->setStyleSheet(QString());
}

TEST_F(Subscriptions, LaunchPanelIsRebuiltOnlyWhenItsListsChange) {
  writeConfig({sub("a", "alpha")});
  makeWindow();
  const int first = page_->launchPanelBuilds();
  EXPECT_GE(first, 1);
  window_->page<SubscriptionsPage>()->refreshSubscriptionList();
  window_->page<SubscriptionsPage>()->refreshSubscriptionList();
  EXPECT_EQ(page_->launchPanelBuilds(), first);
  QJsonObject changed = sub("a", "alpha");
  changed.insert("launch_targets", QJsonArray{QJsonObject{{"label", "Game"}, {"exe", "game"}}});
  writeConfig({changed});
  window_->page<SubscriptionsPage>()->refreshSubscriptionList();
  EXPECT_EQ(page_->launchPanelBuilds(), first + 1);
  EXPECT_NE(labelled<QPushButton>(page_, "\u25b6  Game"), nullptr);
}

// The page's choices are each one update of config.json under its lock: a
// second process adding subscriptions all the while loses none of them, and
// the last choice is the one stored.
TEST_F(Subscriptions, ChoicesWhileAnotherProcessWritesKeepEveryChange) {
  writeConfig({sub("a", "alpha")});
  makeWindow();
  page_->selectSubscriptionRow("a");
  QComboBox* interval = page_->intervalCombo();
  QComboBox* selfHeal = page_->selfHealCombo();
  ASSERT_GE(interval->count(), 2);
  ASSERT_GE(selfHeal->count(), 2);
  constexpr int kAdded = 40;
  auto writer = std::async(std::launch::async, [] {
    return qbtest::run({qbtest::inBuild(QB_CONFIG_WRITER_PATH), "http://127.0.0.1:1", "w",
                        std::to_string(kAdded)});
  });
  int choices = 0;
  int lastInterval = 0;
  int lastSelfHeal = -1;
  while (writer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ++choices;
    interval->setCurrentIndex(choices % interval->count());
    lastInterval = interval->currentData().toInt();
    selfHeal->setCurrentIndex(choices % selfHeal->count());
    lastSelfHeal = selfHeal->currentData().toInt();
    QCoreApplication::processEvents();
  }
  const qbtest::RunResult added = writer.get();
  ASSERT_EQ(added.exitCode, 0) << added.err;
  EXPECT_GT(choices, 0);

  const quillbeck::Config config = quillbeck::ConfigStore().read();
  int others = 0;
  for (const quillbeck::Subscription& s : config.subscriptions) {
    others += s.name.startsWith("w-");
  }
  EXPECT_EQ(others, kAdded);
  const quillbeck::Subscription* a = config.findSubscription("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->intervalSeconds, lastInterval);
  EXPECT_EQ(a->selfHeal, lastSelfHeal);
}

// Channel details are asked through a counting proxy in front of the server.
class ChannelDetailsTest : public Subscriptions {
 protected:
  void SetUp() override {
    Subscriptions::SetUp();
    const std::string url = str(team_.url());
    proxy_ =
        std::make_unique<qbdesktop::DelayingProxy>(std::stoi(url.substr(url.rfind(':') + 1)), 0);
    via_ = QString::fromStdString(proxy_->url());
  }
  QJsonObject viaSub(const QString& name, const QString& channel) const {
    QJsonObject s = sub(name, channel);
    s.insert("server", via_);
    return s;
  }
  void setTargets(const std::string& channel, const std::string& targets) {
    const auto r = team_.call("POST", "/api/channels/" + channel + "/launch",
                              "{\"launch_targets\":" + targets + "}");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  int asked(const std::string& channel) const {
    int n = 0;
    for (const std::string& line : proxy_->requestLines()) {
      n += line.rfind("GET /api/channels/" + channel + " ", 0) == 0;
    }
    return n;
  }
  std::unique_ptr<qbdesktop::DelayingProxy> proxy_;
  QString via_;
};

TEST_F(ChannelDetailsTest, AskedOncePerTurnAndMergedWithPrunedOverrides) {
  team_.publish("alpha", "a1", {{"game", "x"}});
  team_.publish("beta", "b1", {{"tool", "y"}});
  setTargets("alpha", R"([{"label":"Play","exe":"game","args":"-x","primary":true},
                          {"label":"Edit","exe":"game"},{"label":"Edit","exe":"editor"}])");
  QJsonObject a = viaSub("a", "alpha");
  a.insert("engine", "varn");
  // Overrides: one for a target that no longer exists (its label changed),
  // and one each for the two "Edit" targets.
  const QString gone = quillbeck::launchTargetKey(QJsonObject{{"label", "Old"}, {"exe", "game"}});
  const QString edit1 = quillbeck::launchTargetKey(QJsonObject{{"label", "Edit"}, {"exe", "game"}});
  const QString edit2 =
      quillbeck::launchTargetKey(QJsonObject{{"label", "Edit"}, {"exe", "editor"}});
  const QJsonObject keptOverride{
      {"favorite", true}, {"pre_args", "-a"}, {"post_args", "-z"}, {"ignore_server", true}};
  a.insert("admin_overrides", QJsonObject{{gone, QJsonObject{{"favorite", true}}},
                                          {edit1, keptOverride},
                                          {edit2, QJsonObject{{"pre_args", "-b"}}}});
  QJsonObject b = viaSub("b", "beta");
  b.remove("engine");
  writeConfig({a, b}, {server(via_, root_)});
  makeWindow();
  QSignalSpy applied(page_, &SubscriptionsPage::channelDetailsApplied);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return applied.count() == 1; }, 20000));
  EXPECT_TRUE(applied.at(0).at(1).toBool());
  const QJsonObject merged = stored("a");
  EXPECT_EQ(merged["engine"].toString(), "wendle");
  ASSERT_EQ(merged["admin_launch_targets"].toArray().size(), 3);
  EXPECT_EQ(merged["admin_launch_targets"].toArray().at(0).toObject()["label"].toString(), "Play");
  const QJsonObject overrides = merged["admin_overrides"].toObject();
  EXPECT_FALSE(overrides.contains(gone));
  EXPECT_EQ(overrides[edit1].toObject(), keptOverride);
  EXPECT_EQ(overrides[edit2].toObject()["pre_args"].toString(), "-b");
  EXPECT_EQ(valueOf("Engine:")->text(), "Wendle (files)");
  EXPECT_FALSE(page_->selfHealCombo()->isEnabled());
  EXPECT_NE(labelled<QPushButton>(page_, "\u25b6  Play"), nullptr);  // the channel's primary

  // A, B, A: A is asked twice and B once; an unchanged answer writes nothing.
  const QByteArray before = fileBytes(cfg_.file());
  page_->selectSubscriptionRow("b");
  ASSERT_TRUE(qbdesktop::waitFor([&] { return applied.count() == 2; }, 20000));
  EXPECT_TRUE(applied.at(1).at(1).toBool());  // b learned its engine
  const QByteArray afterB = fileBytes(cfg_.file());
  EXPECT_NE(afterB, before);
  const int panelBuilds = page_->launchPanelBuilds();
  page_->selectSubscriptionRow("a");
  ASSERT_TRUE(qbdesktop::waitFor([&] { return applied.count() == 3; }, 20000));
  EXPECT_FALSE(applied.at(2).at(1).toBool());  // the same answer again: nothing written
  window_->page<SubscriptionsPage>()->refreshSubscriptionList();  // a refresh asks nothing more
  EXPECT_EQ(asked("alpha"), 2);
  EXPECT_EQ(asked("beta"), 1);
  EXPECT_EQ(fileBytes(cfg_.file()), afterB);
  EXPECT_EQ(page_->launchPanelBuilds(), panelBuilds + 1);  // b -> a only

  // The channel drops its targets: every channel target and override goes.
  setTargets("alpha", "[]");
  page_->selectSubscriptionRow("b");
  page_->selectSubscriptionRow("a");
  ASSERT_TRUE(qbdesktop::waitFor([&] { return applied.count() == 5; }, 20000));
  EXPECT_TRUE(stored("a")["admin_launch_targets"].toArray().isEmpty());
  EXPECT_TRUE(stored("a")["admin_overrides"].toObject().isEmpty());
}

TEST_F(ChannelDetailsTest, ReplyForAnotherSubscriptionOnlySwapsItsIcon) {
  team_.publish("alpha", "a1", {{"game", "x"}});
  QJsonObject a = viaSub("a", "alpha");
  QJsonObject b = viaSub("b", "alpha");
  b.insert("engine", "varn");
  writeConfig({a, b}, {server(via_, root_)});
  makeWindow();
  // b's request goes out, then a is shown before its answer is merged.
  QSignalSpy applied(page_, &SubscriptionsPage::channelDetailsApplied);
  page_->selectSubscriptionRow("b");
  page_->selectSubscriptionRow("a");
  // Three answers: a at start, b, and a again (whichever comes first).
  ASSERT_TRUE(qbdesktop::waitFor([&] { return applied.count() == 3; }, 20000));
  EXPECT_EQ(stored("b")["engine"].toString(), "wendle");
  EXPECT_EQ(valueOf("Engine:")->text(), "Wendle (files)");
  EXPECT_EQ(page_->selectedSubscriptionName(), "a");
  const QIcon icon = page_->list()->item(1)->data(Qt::UserRole + 3).value<QIcon>();
  EXPECT_EQ(icon.pixmap(18, 18).toImage(), engineIcon("wendle").pixmap(18, 18).toImage());
}

TEST_F(Subscriptions, ChannelDetailsThatAreNoObjectOrFailChangeNothing) {
  struct Case {
    const char* what;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{{"a proxy page with 200", 200, "<html>login</html>"},
                                         {"a JSON array", 200, "[]"},
                                         {"refused", 403, R"({"error":"forbidden"})"}}) {
    SCOPED_TRACE(c.what);
    qbclient::TestListener listener(
        [&](const std::string&) { return qbclient::TestListener::answer(c.status, c.body); });
    const QString url = QString::fromStdString(listener.url());
    QJsonObject s = sub("s", "alpha");
    s.insert("server", url);
    s.insert("engine", "varn");
    s.insert("admin_launch_targets", QJsonArray{QJsonObject{{"label", "L"}, {"exe", "e"}}});
    s.insert("admin_overrides", QJsonObject{{"L\x1f"
                                             "e",
                                             QJsonObject{{"favorite", true}}}});
    writeConfig({s}, {server(url, root_)});
    const QByteArray before = fileBytes(cfg_.file());
    makeWindow();
    QSignalSpy applied(page_, &SubscriptionsPage::channelDetailsApplied);
    ASSERT_TRUE(qbdesktop::waitFor([&] { return applied.count() == 1; }, 20000));
    EXPECT_FALSE(applied.at(0).at(1).toBool());
    EXPECT_EQ(fileBytes(cfg_.file()), before);
    EXPECT_EQ(valueOf("Engine:")->text(), "Varn (delta)");
    window_.reset();
  }
}

// The channels the server gives the person's groups are followed while the
// client runs: "Sync all now" (the page's and the tray's) brings them in
// first, and between two of them the default sync interval does.
TEST_F(Subscriptions, TheServersAssignmentsAreFollowedBeforeSyncAllNowAndOnTheInterval) {
  team_.publish("alpha", "a1", {{"bin/app", "a"}});
  team_.publish("beta", "b1", {{"bin/app", "b"}});
  ASSERT_EQ(team_.call("POST", "/api/groups/g1").status, 200);
  ASSERT_EQ(team_.call("POST", "/api/users/mem/groups?group=g1").status, 200);
  QSettings().setValue("sync/default_interval_seconds", 0);  // nothing by itself yet
  writeConfig({});
  makeWindow();
  Tray tray(makeAppIcon(), window_.get(), &scheduler_, nullptr);
  scheduler_.setReconciler(&reconciler_);
  scheduler_.reload();
  QSignalSpy finished(&scheduler_, &SyncScheduler::syncFinished);
  const auto syncedOnce = [&](const QString& name) {
    return qbdesktop::waitFor(
        [&] {
          for (const QList<QVariant>& f : finished)
            if (f.at(0).toString() == name && f.at(1).toBool()) return true;
          return false;
        },
        60000);
  };
  struct Case {
    const char* name;
    QString channel;
    std::function<void()> syncAllNow;
  };
  const Case cases[] = {
      {"the page's Sync all now", "alpha", [&] { page_->action("Sync all now")->trigger(); }},
      {"the tray's Sync all now", "beta",
       [&] {
         for (QAction* action : tray.menu()->actions())
           if (action->text() == "Sync all now") action->trigger();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(team_.call("POST", "/api/groups/g1/channels?channel=" + str(c.channel)).status, 200);
    c.syncAllNow();
    ASSERT_TRUE(syncedOnce(c.channel));
    EXPECT_TRUE(stored(c.channel)["managed"].toBool());
    EXPECT_TRUE(fs::exists(fs::path(str(root_)) / str(c.channel) / "bin" / "app"));
  }

  // With an interval, the server's changes are followed without a click:
  // a channel taken from the group is no longer followed.
  QSettings().setValue("sync/default_interval_seconds", 1);
  scheduler_.reload();
  ASSERT_EQ(team_.call("DELETE", "/api/groups/g1/channels?channel=alpha").status, 200);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return stored("alpha").isEmpty(); }, 30000));
  EXPECT_FALSE(stored("beta").isEmpty());
}

// Another program's change that this client's own write carries on before
// the watch looked at the file (the write read it under the lock) is still
// another program's change: the scheduler follows it.
TEST_F(Subscriptions, AnotherProgramsChangeCarriedOnByAnOwnWriteIsStillFollowed) {
  QJsonObject tools = sub("tools", "tools");
  tools.insert("interval_seconds", -1);
  writeConfig({tools, sub("nightly", "nightly")});
  quillbeck::ConfigStore store;
  ConfigWatch watch(&store, &scheduler_);
  scheduler_.reload();
  ASSERT_EQ(scheduler_.timerCount(), 1);
  QSignalSpy outside(&watch, &ConfigWatch::changedOutside);

  // The other program: a store of its own, which the watch does not hear.
  quillbeck::ConfigStore other;
  ASSERT_TRUE(other.update([](quillbeck::Config& config) {
    config.subscriptions.removeIf(
        [](const quillbeck::Subscription& s) { return s.name == "tools"; });
    return true;
  }));
  // This client's write, before the watch has turned to the file.
  ASSERT_TRUE(store.update([](quillbeck::Config& config) {
    config.theme = "light";
    return true;
  }));
  ASSERT_TRUE(qbdesktop::waitFor([&] { return outside.count() > 0; }, 10000));
  EXPECT_EQ(scheduler_.timerCount(), 0);
  EXPECT_EQ(stored("tools"), QJsonObject());
  EXPECT_EQ(quillbeck::loadConfig().value("theme").toString(), "light");
}

// config.json changed by the command-line client beside the window: the
// scheduler and every page follow, as after a change made in the window,
// while the window's own writes are known as its own.
TEST_F(Subscriptions, ChangesOfTheCommandLineClientAreFollowedByTheSchedulerAndEveryPage) {
  team_.publish("nightly", "n1", {{"bin/app", "n"}});
  QJsonObject tools = sub("tools", "tools");
  tools.insert("interval_seconds", -1);
  tools.insert("launch_targets",
               QJsonArray{QJsonObject{{"label", "Tool"}, {"exe", "tool"}, {"favorite", true}}});
  writeConfig({tools});
  quillbeck::ConfigStore store;
  window_ = std::make_unique<MainWindow>(&scheduler_, &reconciler_, nullptr, &store);
  page_ = window_->page<SubscriptionsPage>();
  ConfigWatch watch(&store, &scheduler_);
  QObject::connect(&watch, &ConfigWatch::changedOutside, window_.get(), &MainWindow::refreshPages);
  scheduler_.reload();
  ASSERT_EQ(scheduler_.timerCount(), 1);
  auto* favorites = window_->page<FavoritesPage>();
  const auto favoriteShown = [&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (const QPushButton* b : favorites->favoritesPages()->findChildren<QPushButton*>())
      if (b->text().contains("Tool")) return true;
    return false;
  };
  ASSERT_TRUE(favoriteShown());
  const auto cli = [](const std::vector<std::string>& args) {
    std::vector<std::string> argv{qbtest::inBuild(QUILLBECK_CLI_PATH)};
    argv.insert(argv.end(), args.begin(), args.end());
    const qbtest::RunResult r = qbtest::run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  };

  // A subscription added beside the window is listed, gets its timer, and
  // is synced as soon as the reload sees it.
  cli({"subscribe", str(team_.url()), "nightly", "--dir", str(root_ + "/nightly"), "--interval",
       "1", "--token", str(member_)});
  ASSERT_TRUE(qbdesktop::waitFor([&] { return scheduler_.timerCount() == 2; }, 20000));
  EXPECT_EQ(rowTexts(page_->list()), QStringList({"tools", "nightly"}));
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] { return fs::exists(fs::path(str(root_)) / "nightly" / "bin" / "app"); }, 30000));

  // Made manual beside it: its timer goes.
  cli({"subscription", "set-interval", "nightly", "manual"});
  ASSERT_TRUE(qbdesktop::waitFor([&] { return scheduler_.timerCount() == 1; }, 20000));

  // Left beside it: its starred target leaves the Favorites page.
  cli({"unsubscribe", "tools"});
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !favoriteShown(); }, 20000));
  EXPECT_EQ(rowTexts(page_->list()), QStringList({"nightly"}));
  EXPECT_EQ(scheduler_.timerCount(), 0);

  // The window's own write is its own: nothing to follow; a file that is no
  // configuration (an editor's half-written save) is not followed either.
  QSignalSpy outside(&watch, &ConfigWatch::changedOutside);
  ASSERT_TRUE(page_->updateConfig(store, [](quillbeck::Config& config) {
    config.subscriptions[0].intervalSeconds = 3600;
    return true;
  }));
  EXPECT_FALSE(watch.lookNow());
  const QByteArray written = fileBytes(cfg_.file());
  cfg_.write("{\"schema_version\": 2, \"subscriptions\": [");
  EXPECT_FALSE(watch.lookNow());
  cfg_.write(written.toStdString());
  EXPECT_FALSE(watch.lookNow());
  EXPECT_EQ(outside.count(), 0);
}

}  // namespace
