// The set-up wizards: "Set up the demo…", which takes a machine with Docker
// to a claimed Fennick demo server with a pushed build and a subscription
// that follows it, and "Set up a local server", which finds a server on
// this machine waiting for its first admin and claims it with its PIN.
// Built from the client context and the window their dialogs belong to.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

#include "common/client_context.h"

class DemoEnvironment;
class LocalEvents;
class QWidget;
struct SetupRun;
namespace quillbeck {
struct ApiAnswer;
struct Config;
}  // namespace quillbeck

class SetupWizard : public QObject {
  Q_OBJECT

 public:
  // demo: the environment whose server the demo set-up claims and pushes to.
  SetupWizard(const ClientContext& context, QWidget* window, LocalEvents* events,
              DemoEnvironment* demo);

  // Each runs from the event loop until its last dialog has closed; the
  // waits between (the environment going down, the servers' answers) hold
  // nothing. A second call while one runs does nothing.
  void setUpDemo();
  void setUpLocalServer();
  bool isSettingUpDemo() const { return settingUpDemo_; }
  bool isSettingUpLocalServer() const { return settingUpLocalServer_; }

  // Removes the servers entries of url (every spelling of it) that hold
  // token; nothing when token is empty.
  static void forgetServer(quillbeck::Config& config, const QString& url, const QString& token);

 private:
  ClientContext ctx_;
  QWidget* window_;
  LocalEvents* events_;
  DemoEnvironment* demo_;
  bool settingUpDemo_ = false;
  bool settingUpLocalServer_ = false;

  // Once it is known whether a demo exists on this machine: asks whether to
  // start fresh or continue when one does, then runs the set-up.
  void askAboutExistingDemo(const std::shared_ptr<SetupRun>& run, bool heldBefore, bool exists);
  // The set-up dialog and its steps.
  void runDemoSetUp(const std::shared_ptr<SetupRun>& run);
  // The choice among the servers found waiting, and the claim of the one
  // chosen.
  void chooseLocalServer(const QStringList& candidates, bool sawClaimed);
  void finishLocalServerClaim(const QString& address, const QString& location,
                              const quillbeck::ApiAnswer& claim);
};
