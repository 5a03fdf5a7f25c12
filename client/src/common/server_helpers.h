// Small helpers that the Servers page, its dialogs and the add-subscription
// wizard share: how a server address is shown, typed, matched and rooted.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "quillbeck/plain_http_consent.h"

class Page;
class QWidget;
struct ClientContext;
namespace quillbeck {
class ApiClient;
struct Config;
struct LookAlike;
struct ServerMatch;
}  // namespace quillbeck

// The address without every "https://" and "http://" and without trailing
// "/": how rows and messages show a server.
QString displayServerUrl(const QString& url);
// The lines of a list of servers, one per address in its order: each its
// display form, unless another address of the list shows the same (the
// http:// and https:// addresses of one host), when each of those shows
// its scheme too, so that no two servers read alike.
QStringList serverPickerLines(const QStringList& urls);

// A server address as the user typed it: trimmed, every trailing "/" gone.
// valid only when it begins with "http://" or "https://" (case-sensitive).
struct TypedServerUrl {
  QString url;
  bool valid = false;
};
TypedServerUrl typedServerUrl(const QString& text);

// The default install root: home + "/Quillbeck-Builds", path-cleaned.
QString defaultBuildsRoot();

// A typed install root made absolute (against the working folder) and
// path-cleaned; the default root when the text is blank.
QString absoluteInstallRoot(const QString& typed);

// Whether the server's entry in the configuration has a token.
bool serverHasToken(const quillbeck::Config& config, const QString& url);
// The token of the server's entry; empty when it has none.
QString serverToken(const quillbeck::Config& config, const QString& url);

// The "name" of the first subscription of that server and channel; empty
// when none follows it.
QString subscriptionNameFor(const quillbeck::Config& config, const QString& server,
                            const QString& channel);

// Whether a channel name can serve as one folder name: not empty, no "/" or
// "\", and not "." or "..".
bool isFollowableChannel(const QString& channel);

// Follows the channel of the server: a new subscription stored through the
// context's config store (its folder below the server's install root, the
// server's token), then the scheduler reloaded and its first sync queued.
// With a page, the write goes through that page's change rule
// (Page::updateConfig) and the other pages follow at once; a caller that
// follows several channels in a row passes none and says once afterwards
// that config.json changed. A channel whose name cannot be one folder name
// is refused. The new subscription's name, or empty with why in error.
QString followChannel(const ClientContext& ctx, const QString& server, const QString& channel,
                      QString* error, Page* page = nullptr);

// The context's API client with its no-data time-out and its deadline both
// set to timeoutMs.
quillbeck::ApiClient boundedApi(const ClientContext& ctx, int timeoutMs);

// The kept answer for sending the server's credentials over plain http
// (the client core's record beside config.json); Yes for an address that
// needs no consent (https, or this machine).
using PlainHttpAnswer = quillbeck::PlainHttpAnswer;
PlainHttpAnswer plainHttpAnswer(const QString& url);

// A credential (token, invite code, sign-in) is about to go to the server
// on an action the person started (joining, adding a server with a token,
// setting a token, signing in, the Admin page). Over plain http to another
// machine the person is asked until they say Yes; every answer is kept in
// the shared record, so that after a No no sender of the server's token
// sends it. After a No a message says why nothing was sent. True when it
// may be sent.
bool confirmCredentialOver(QWidget* parent, const QString& url);

// The token as a request to the server may carry it (the plain-http record's
// release; after confirmCredentialOver for an action the person started):
// none when the person refused to send it there over plain http, when
// nobody was asked yet about that server (its question is raised, to be
// answered in the tray or on the Servers page), or when the record cannot be
// read (the request goes without it).
quillbeck::SendableToken releasedToken(const QString& url, const QString& token);
// The stored token of the server, released as releasedToken does.
quillbeck::SendableToken sendableToken(const quillbeck::Config& config, const QString& url);

// Whether the address is the local test server's (desktop setting
// "localserver/url", exact).
bool isLocalServerUrl(const QString& url);

class QDialog;
class QFormLayout;

// The form of the server dialogs: fields grow into all non-fixed space,
// contents margins 20, spacing 12.
QFormLayout* serverDialogForm(QDialog* dialog);

class QDialogButtonBox;
class QLineEdit;

// OK and Cancel that accept and reject the dialog; OK reads okText when it
// is not empty.
QDialogButtonBox* dialogButtons(QDialog* dialog, const QString& okText = {});

// An install location row: the line edit (placeholder the default root)
// beside "Browse…", which picks a folder with a picker of that title.
QWidget* installRootField(QWidget* dialog, const QString& pickerTitle, QLineEdit*& edit);

// The folder picker of an install location: starts at the field's folder
// (the default root when empty) and writes the chosen folder into it.
void pickDownloadFolder(QWidget* parent, QLineEdit* edit, const QString& title);

// What the server at url, where a join or sign-in just gave a token for an
// account that gets channels, and the other servers of the configuration
// prove of their identities (quillbeck::matchServer), each asked within
// 10 s.
quillbeck::ServerMatch matchJoinedServer(const ClientContext& ctx, const QString& url,
                                         const QStringList& channels);
// The question asked about an entry that may be the joined server when
// nothing proves whether it is.
QString sameServerQuestion(const QString& joined, const quillbeck::LookAlike& like);
// Asks it, in a box titled title whose default answer is No, about each
// such entry of match; those the person says are the same server go to
// match.confirmedSame, and none is left among the look-alikes.
void askWhichAreTheSameServer(QWidget* parent, const QString& title, quillbeck::ServerMatch& match);
