// A main window on a configuration folder and home of its own, with a real
// quillbeckd team server, and a driver for the modal dialogs the pages open.
#pragma once

#include <gtest/gtest.h>

#include <QAction>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <deque>
#include <functional>
#include <memory>

#include "client_testing.h"
#include "pages/servers/servers_page.h"
#include "quillbeck/reconciler.h"
#include "shell/sync_scheduler.h"
#include "window/main_window.h"

namespace servertest {

// Answers the modal widgets that appear, in order: each handler gets the
// next modal widget that it has not seen before (nested ones included).
class ModalDriver : public QObject {
 public:
  ModalDriver();
  ~ModalDriver() override;
  ModalDriver& then(std::function<void(QWidget*)> handler);
  // Handlers not run yet.
  int pending() const { return static_cast<int>(handlers_.size()); }
  // Title and text of every message box handled, "title|text".
  QStringList seen;

 private:
  void poll();
  std::deque<std::function<void(QWidget*)>> handlers_;
  QList<QPointer<QWidget>> handled_;
  QPointer<QWidget> lastModal_;
  QElapsedTimer unchanged_;
  int timer_ = 0;
  void timerEvent(QTimerEvent*) override { poll(); }
};

// Handlers for common answers.
std::function<void(QWidget*)> pressButton(const QString& text);
// Fills line edits by object name (or by row label when no object has that
// name), then presses the button.
std::function<void(QWidget*)> fill(const std::map<QString, QString>& fields, const QString& button);

// The message box's title and text as "title|text".
QString boxText(QWidget* widget);
QPushButton* buttonNamed(QWidget* parent, const QString& text);
QAction* actionNamed(QWidget* parent, const QString& text);
QStringList labelTexts(QWidget* parent);

// Takes the place of the desktop's browser and file manager: every address
// that the pages ask the desktop to open is recorded (and handed to onOpen).
class DesktopOpener : public QObject {
  Q_OBJECT

 public:
  QList<QUrl> opened;
  std::function<void(const QUrl&)> onOpen;
  Q_INVOKABLE void open(const QUrl& url) {
    opened << url;
    if (onOpen) onOpen(url);
  }
};

class ServersTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The window, built on first use (after the test wrote its config.json).
  MainWindow& window();
  // The window's Servers page.
  ServersPage& serversPage() { return *window().page<ServersPage>(); }
  void writeConfig(const QJsonObject& config);
  QJsonObject config() const;
  QString serverUrl() { return team_.url(); }
  QString root(const QString& leaf) const;
  // An address on this machine where nothing answers (tests never send
  // anything off the machine).
  QString nowhere(const QString& path) const {
    return QString("http://127.0.0.1:%1/").arg(closedPort_) + path;
  }
  int closedPort_ = qbclient::closedPort();

  QListWidget* serverList();
  QListWidget* channelList();
  QStackedWidget* stack(const char* name);
  QWidget* serverPanel();
  QLabel* versionLabel();
  // The named widget of the panel as it stands now.
  template <typename W>
  W* current(const char* name) {
    flushDeletes();
    return window().findChild<W*>(name);
  }
  void flushDeletes();
  // Shows the Servers page and selects the server.
  void openServers(const QString& url);
  // Waits until the predicate holds (the event loop keeps running).
  bool waitFor(const std::function<bool()>& predicate, int timeoutMs = 15000);

  qbclient::Team team_;
  qbclient::ConfigDir cfg_;
  qbtest::TempDir home_{"qbhome"};
  std::string oldHome_;
  SyncScheduler scheduler_;
  quillbeck::Reconciler reconciler_;
  DesktopOpener desktop_;
  std::unique_ptr<MainWindow> window_;
};

}  // namespace servertest
