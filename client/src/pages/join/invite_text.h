// What a person pastes into the Join dialog's address field: a
// "quillbeck://join" link, or an invite line as the console's message and
// the command-line client print it ("quillbeck join <address> <code>
// --install-root <path>", the options being optional), or just "<address>
// <code>".
#pragma once

#include <QString>

struct InviteParts {
  QString server;
  QString code;
  // The line's "--install-root" and "--machine" values as written; empty
  // when the line has none.
  QString installRoot;
  QString machine;
};

// True, with the parts, when the text is a join link with a "server" item
// or an invite line of exactly an http(s) address and a code, with at most
// the options above (a value may be quoted); false for anything else, which
// then stays as it was typed.
bool splitInviteText(const QString& text, InviteParts& parts);

// Whether a line's install root is a stand-in to be replaced ("<path>"),
// not a folder.
bool isInstallRootPlaceholder(const QString& root);
