/*
 * Turns a termination request into a normal return of the event loop: a notifier on the descriptor
 * from platform::terminationRequests acknowledges the request, then calls quit from within the
 * loop.
 */
#include "shell/quit_on_termination.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <string>

#include "platform/termination.h"

bool quitOnTerminationRequest(QObject* parent, QString* error) {
  std::string why;
  const int requests = platform::terminationRequests(&why);
  if (requests < 0) {
    if (error) *error = QString::fromStdString(why);
    return false;
  }
  auto* notifier = new QSocketNotifier(requests, QSocketNotifier::Read, parent);
  QObject::connect(notifier, &QSocketNotifier::activated, parent, [requests] {
    platform::acknowledgeTerminationRequests(requests);
    QCoreApplication::quit();
  });
  return true;
}
