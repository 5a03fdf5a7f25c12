// The Fennick demo environment: its step of the Settings page with Docker's
// and the environment's state, the compose commands and their log, claiming
// the demo server, and the demo loop (pushing the demo build, the demo
// subscription). Built from the client context and the window its dialogs
// belong to; what other pages must show afterwards goes out on the shared
// events.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "common/client_context.h"
#include "platform/file_lock.h"

namespace quillbeck {
struct ApiAnswer;
struct ServerEntry;
}  // namespace quillbeck

class LocalEvents;
class QLabel;
class QPlainTextEdit;
class QProcess;
class QPushButton;
class QWidget;
class SiblingPrograms;

// The admin token the last claim of the demo server granted, kept sealed in
// the desktop settings: an entry of config.json that holds it is the
// demo's. Empty when none was kept.
QString claimedDemoToken();
void storeClaimedDemoToken(const QString& token);
// Whether the entry is the demo server's: it holds the token the last claim
// of the demo granted. Any other entry is a server the person (or the
// local test server) stored, whatever its address or its subscriptions'
// channels.
bool isDemoServerEntry(const quillbeck::ServerEntry* entry);

class DemoEnvironment : public QObject {
  Q_OBJECT

 public:
  DemoEnvironment(const ClientContext& context, QWidget* window, LocalEvents* events,
                  const SiblingPrograms* programs);

  // The Fennick step of the Settings page (built once, owned by the caller).
  // Docker is asked when the step is shown, not while it is built.
  QWidget* buildPage();
  // Asks Docker for its state on a worker thread and shows the answer when
  // it comes; meanwhile the page shows what is known.
  void refreshDockerStatus();
  // Whether Docker is being asked; an answer asked for before now is shown
  // once this is false.
  bool checkingDocker() const { return dockerAsking_; }
  // Whether a compose command runs (the page then takes no other).
  bool busy() const { return composeProcess_ != nullptr; }
  // The demo server's version as it last answered; empty while not known.
  QString serverVersion() const { return serverVersion_; }

  // The demo's folder is one user's for all of its clients (each
  // configuration folder has one): a client holds it from its first command
  // on the environment, or the start of its set-up, until a command of its
  // own has taken the environment down, or until it ends. False with the
  // text to show when another client holds it.
  bool holdDemo(QString* why);
  bool holdsDemo() const { return demoLock_ != nullptr; }
  // Lets the demo go; for a client that holds it but has changed nothing.
  void releaseDemo() { demoLock_.reset(); }

  // Runs one compose command of the environment with its output in the log;
  // refused (in the log) while another runs or another client holds the
  // demo.
  void runCompose(const QStringList& args, const QString& label,
                  std::function<void(bool ok)> completion = {});
  // Pulls the current images, then recreates the changed containers.
  void update();

  using Completion = std::function<void(bool ok, const QString& message)>;
  // Claims the demo server for this client and keeps the admin token.
  void claim(Completion completion);
  // Pushes the demo build folder as the demo channel's new build; the
  // message is the push tool's output, or why it could not run.
  void pushBuild(Completion completion);
  // Writes the demo server's demo subscription; false with the reason when
  // config.json could not be saved.
  bool addDemoSubscription(QString* error = nullptr);

 signals:
  // "Set up the demo…" was clicked.
  void setUpRequested();

 private:
  void showDockerStatus();
  void onVersionReply(const quillbeck::ApiAnswer& answer);
  void appendLog(const QString& text);
  void start();
  void stop();
  void reset();
  void backUpServer();
  void listSnapshots();
  void launchDockerDesktop();
  void openDockerDownloadPage();
  void openBuildFolder();
  void openSyncedFolder();
  void openStorageView();
  void finishClaim(const QString& server, const quillbeck::ApiAnswer& answer,
                   const Completion& completion);
  void claimFromButton();
  void pushFromButton();

  ClientContext ctx_;
  QWidget* window_;
  LocalEvents* events_;
  const SiblingPrograms* programs_;

  QLabel* dockerLabel_ = nullptr;
  QPushButton* installButton_ = nullptr;
  QPushButton* startDockerButton_ = nullptr;
  QPushButton* retryButton_ = nullptr;
  QLabel* envLabel_ = nullptr;
  QPushButton* startButton_ = nullptr;
  QPushButton* stopButton_ = nullptr;
  QPushButton* resetButton_ = nullptr;
  QPushButton* updateButton_ = nullptr;
  QPushButton* setupButton_ = nullptr;
  QPushButton* claimButton_ = nullptr;
  QWidget* demoBox_ = nullptr;
  QPushButton* openBuildButton_ = nullptr;
  QPushButton* pushButton_ = nullptr;
  QPushButton* openSyncedButton_ = nullptr;
  QPushButton* storageViewButton_ = nullptr;
  QPushButton* backupButton_ = nullptr;
  QPlainTextEdit* log_ = nullptr;

  QProcess* composeProcess_ = nullptr;
  std::unique_ptr<platform::FileLock> demoLock_;
  QString serverVersion_;
  bool versionAsking_ = false;
  // Docker's last answer: -1 not asked yet, 0 not installed, 1 installed
  // but not running, 2 running; whether the environment was up then.
  int dockerKnownState_ = -1;
  bool knownUp_ = false;
  bool dockerAsking_ = false;
  bool dockerAskAgain_ = false;
};
