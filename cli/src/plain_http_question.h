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

}  // namespace cli
