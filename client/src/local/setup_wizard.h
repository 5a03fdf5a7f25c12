// The set-up wizards: "Set up the demo…", which takes a machine with Docker
// to a claimed Fennick demo server with a pushed build and a subscription
// that follows it, and "Set up a local server", which finds a server on
// this machine waiting for its first admin and claims it with its PIN.
// Built from the client context and the window their dialogs belong to.
#pragma once

#include <QObject>
#include <QString>

#include "common/client_context.h"

class DemoEnvironment;
class LocalEvents;
class QWidget;
namespace quillbeck {
struct Config;
}

class SetupWizard : public QObject {
  Q_OBJECT

 public:
  // demo: the environment whose server the demo set-up claims and pushes to.
  SetupWizard(const ClientContext& context, QWidget* window, LocalEvents* events,
              DemoEnvironment* demo);

  // Both run their dialogs to their end.
  void setUpDemo();
  void setUpLocalServer();

  // Removes the servers entries whose address is exactly url.
  static void forgetServer(quillbeck::Config& config, const QString& url);

 private:
  ClientContext ctx_;
  QWidget* window_;
  LocalEvents* events_;
  DemoEnvironment* demo_;
};
