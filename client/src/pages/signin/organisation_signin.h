// The ways into a server without a token: organisation sign-in through the
// browser, a request to the server's admin for an invite, and the hosted
// offering's recovery invite. Built from the client context and the window
// its dialogs belong to; a finished sign-in is said by a signal.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include "common/client_context.h"

class QWidget;

// What a finished organisation sign-in gave.
struct SignInOutcome {
  QString server;
  QString user;
  QString role;
  QString note;
  QStringList channels;
  // What the sign-in made of this machine's other entries, one line each.
  QStringList notes;
};

class OrganisationSignIn : public QObject {
  Q_OBJECT

 public:
  OrganisationSignIn(const ClientContext& context, QWidget* window);

  // Signs in to the server through the browser and stores the token it
  // hands back. An empty URL asks for the address first; an empty install
  // root keeps the stored one (else the default).
  void signIn(const QString& url, const QString& installRoot);
  // Asks the server's admin for an invite.
  void requestAccess(const QString& url);
  // Asks the hosted offering for a recovery invite of the server's tenant.
  void requestRecoveryInvite(const QString& url);

 signals:
  // The token is stored.
  void signedIn(SignInOutcome outcome);

 private:
  ClientContext ctx;
  QWidget* window_ = nullptr;
};
