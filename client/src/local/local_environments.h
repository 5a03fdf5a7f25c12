// The local environments: the Fennick demo environment, the local test
// server and the set-up wizards, with the events they share and the sibling
// programs they run. Owned by the window; the pages reach each part here.
#pragma once

#include <QObject>

#include "common/client_context.h"
#include "local/demo_environment.h"
#include "local/local_events.h"
#include "local/local_server.h"
#include "local/loopback_server.h"
#include "local/setup_wizard.h"
#include "local/sibling_programs.h"

class LocalEnvironments : public QObject {
 public:
  // window: the parent of every part's dialogs.
  LocalEnvironments(const ClientContext& context, QWidget* window)
      : QObject(window),
        events_(new LocalEvents(this)),
        demo_(new DemoEnvironment(context, window, events_, &programs_)),
        server_(new LocalServer(context, window, events_, &programs_)),
        wizard_(new SetupWizard(context, window, events_, demo_)) {
    // Before any page reads config.json: nothing sends to "localhost" where
    // these servers are not.
    moveFormerLocalhostServers(context);
  }

  LocalEvents* events() const { return events_; }
  SiblingPrograms& programs() { return programs_; }
  DemoEnvironment* demo() const { return demo_; }
  LocalServer* server() const { return server_; }
  SetupWizard* wizard() const { return wizard_; }

 private:
  SiblingPrograms programs_;
  LocalEvents* events_;
  DemoEnvironment* demo_;
  LocalServer* server_;
  SetupWizard* wizard_;
};
