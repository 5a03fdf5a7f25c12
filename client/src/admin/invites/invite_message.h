// The pieces of an invite message: the built-in template, the join command
// and join link that go into it, the mail hand-over, and the expiry note and
// order of the invites list.
#pragma once

#include <QDateTime>
#include <QString>

#include "quillbeck/api_records.h"

// The desktop setting that holds the admin's template.
inline constexpr const char* kInviteTemplateKey = "invite/message_template";

// The template used while the admin has not written one.
QString defaultInviteTemplate();

// The command-line client's join command for the server (as stored) and the
// code, with this platform's default install root.
QString inviteJoinCommand(const QString& server, const QString& code);

// "quillbeck://join?server=<server>&code=<code>", fully encoded: the values
// keep what a query may hold (":" "/" "@" ...) and have "&", "=", "#", "+",
// blanks and every non-ASCII character percent-encoded.
QString joinLinkText(const QString& server, const QString& code);

// The admin's template (or the built-in one) with {name}, {code}, {server}
// (the address as shown), {command} and {link} filled in.
QString fillInviteTemplate(const QString& server, const QString& name, const QString& code,
                           const QString& command);

// Hands a "mailto:" address with the subject "Your Quillbeck invite" and the
// message as its body to the desktop's mail client. The address is one
// encoded path: whatever it holds cannot add recipients or headers.
void openInviteMail(const QString& email, const QString& message);

// The list's note of an invite: "expired", "today" or "<n> day(s) left"
// counted in UTC midnights from now; empty for an unreadable time.
QString inviteExpiryText(const QString& expiresAt, bool expired,
                         const QDateTime& now = QDateTime::currentDateTimeUtc());

// Invites by their expiry text, earliest first.
bool lessByExpiry(const quillbeck::InviteRecord& a, const quillbeck::InviteRecord& b);

// The validity of a re-issued invite: the old one's span in whole days
// (rounded up, 1 to 3650), or 7 when either time cannot be read.
int reissueDays(const QString& createdAt, const QString& expiresAt);
