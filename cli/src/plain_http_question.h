// The command line's part in the person's answers about plain http: the
// question asked on a terminal about a server nobody was asked about, and
// the note that says, where no one can be asked, that its token goes
// unencrypted and how to keep an answer.
#pragma once

#include <QString>

#include "quillbeck/plain_http_consent.h"
#include "session.h"

namespace cli {

// On a terminal (standard input and standard error both one) the question
// on standard error and the answer read from standard input: "y" or "yes"
// sends, anything else does not, the end of the input leaves it unanswered
// (Pending). Elsewhere the note on standard error, and Unasked.
quillbeck::PlainHttpAsker plainHttpAsker(Session& session);

// A token for the server is being stored: when the server is reached over
// plain http and nobody was asked about it yet, the person is asked now
// (or told, without a terminal), and the answer kept.
void askAboutStoredToken(Session& session, const QString& server, const QString& token);

// Before a command sends the server a credential of the person's own (an
// invite code, a sign-in whose answer is a token): whether it may go there,
// as PlainHttpConsent::allows decides, the person asked on a terminal about
// a server nobody was asked about. False, with why printed ("you chose not
// to send credentials to <server> over plain http - ..."), when it may not:
// the command then sends nothing.
bool credentialsMayGo(Session& session, const QString& server);

}  // namespace cli
