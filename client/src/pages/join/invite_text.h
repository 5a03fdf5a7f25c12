// What a person pastes into the Join dialog's address field: a
// "quillbeck://join" link, or an invite line ("quillbeck join <address>
// <code>", or just "<address> <code>").
#pragma once

#include <QString>

struct InviteParts {
  QString server;
  QString code;
};

// True, with the parts, when the text is a join link with a "server" item
// or an invite line of exactly an http(s) address and a code; false for
// anything else, which then stays as it was typed.
bool splitInviteText(const QString& text, InviteParts& parts);
