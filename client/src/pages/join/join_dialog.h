// The "Join a server" dialog: the invite's server address and code, the
// sign-on probe while the address is typed, the install location and the
// machine's name; Join redeems the code and stores the server with the
// token the server hands back. What follows a join is said by signals.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include "common/client_context.h"
#include "pages/join/invite_text.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

// What a redeemed invite gave.
struct JoinOutcome {
  QString server;
  QString user;
  QString role;
  QStringList channels;
  // What the join made of this machine's other entries (one moved here, a
  // token no longer used), one line each.
  QStringList notes;
};

class JoinDialog : public QDialog {
  Q_OBJECT

 public:
  JoinDialog(const ClientContext& context, QWidget* parent);

  // Fills the address and code (a link's); a blank server leaves the
  // fields as they are.
  void fill(const QString& server, const QString& code);
  // Runs the dialog: Join redeems the invite and stores the server, and
  // the dialog closes with joined; every refusal is said in a message box
  // and the dialog stays open with what was typed.
  void run();

  // Join was pressed and its steps run (the consent box, the wait for the
  // server): the address and code are taken.
  bool joining() const { return joining_; }

  // A server address as the dialog shows it: every control and direction
  // character (which could make the text read differently from what it
  // is) written as its "\uXXXX" escape.
  static QString visibleAddress(const QString& text);

 signals:
  // The person chose organisation sign-in instead.
  void signInRequested(QString server, QString installRoot);
  // The invite was redeemed and the server stored.
  void joined(JoinOutcome outcome);

 protected:
  void accept() override;

 private:
  // True once the invite was redeemed and the server stored.
  bool redeem();
  // The install root and machine name a pasted invite line gives.
  void takeInviteLine(const InviteParts& parts);

  ClientContext ctx;
  QLineEdit* serverEdit = nullptr;
  QLineEdit* codeEdit = nullptr;
  QLineEdit* rootEdit = nullptr;
  QLineEdit* machineEdit = nullptr;
  QLabel* checking = nullptr;
  QLabel* lineNote = nullptr;
  QLabel* ssoHint = nullptr;
  QPushButton* ssoButton = nullptr;
  QPushButton* joinButton = nullptr;
  QTimer* debounce = nullptr;
  // Counts address changes, so that a late probe answer can tell that the
  // address changed after it was sent.
  int generation = 0;
  JoinOutcome outcome_;
  bool joining_ = false;
};
