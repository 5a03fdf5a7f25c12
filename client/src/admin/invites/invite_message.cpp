/*
 * Turns a server, a code and a name into the texts that hand an invite over, and works out the
 * expiry note, list order and re-issue span from an invite's times. fillInviteTemplate reads the
 * template from the settings on each call and puts the link from joinLinkText into it; its caller
 * supplies the command. The join link and the mail's query both encode their values through
 * queryValue. Times that cannot be read lead to a fallback value, not an error.
 */
#include "admin/invites/invite_message.h"

#include <QDesktopServices>
#include <QSettings>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>

#include "common/server_helpers.h"

namespace {

// Characters that a URL query may hold as they are, besides the unreserved
// ones; "&", "=" and "+" are left out so that a value never reads as more.
const QByteArray kQueryKeeps = QByteArrayLiteral("!$'()*,;:@/?");

// The encoded bytes are pure ASCII, so fromLatin1 loses nothing. For example "a&b=c" becomes
// "a%26b%3Dc" and stays one value.
QString queryValue(const QString& value) {
  return QString::fromLatin1(QUrl::toPercentEncoding(value, kQueryKeeps));
}

}  // namespace

QString defaultInviteTemplate() {
  return QStringLiteral(
      "Hi {name},\n\nYou've been invited to Quillbeck — it keeps your builds up to date "
      "automatically. Install the client, then use this one-time code to join {server}:\n\n"
      "  {code}\n\nWith the client installed, this link opens the join screen for you:\n"
      "  {link}\n\nPrefer the terminal? Run:\n  {command}\n\nThe code is single-use and will "
      "expire.");
}

QString inviteJoinCommand(const QString& server, const QString& code) {
#ifdef Q_OS_WIN
  const QString root = QStringLiteral("C:\\quillbeck-builds");
#else
  // The invited person's home, not the admin's: their shell expands it.
  const QString root = QStringLiteral("~/Quillbeck-Builds");
#endif
  // One arg() call fills all three places in a single pass, so a "%2" inside the server address is
  // not taken for a placeholder.
  return QStringLiteral("quillbeck join %1 %2 --install-root %3").arg(server, code, root);
}

QString joinLinkText(const QString& server, const QString& code) {
  return QStringLiteral("quillbeck://join?server=") + queryValue(server) +
         QStringLiteral("&code=") + queryValue(code);
}

void openInviteMail(const QString& email, const QString& message) {
  QUrl url;
  url.setScheme(QStringLiteral("mailto"));
  // Set as decoded text, so a "?" or "&" in the address is encoded and stays
  // part of the address.
  url.setPath(email.trimmed(), QUrl::DecodedMode);
  // The values are already percent-encoded; strict mode takes the query as written instead of
  // trying to repair it.
  url.setQuery(QStringLiteral("subject=") + queryValue(QStringLiteral("Your Quillbeck invite")) +
                   QStringLiteral("&body=") + queryValue(message),
               QUrl::StrictMode);
  QDesktopServices::openUrl(url);
}

QString inviteExpiryText(const QString& expiresAt, bool expired, const QDateTime& now) {
  if (expired) return QStringLiteral("expired");
  const QDateTime when = QDateTime::fromString(expiresAt, Qt::ISODateWithMs);
  if (!when.isValid()) return {};
  // Counts calendar dates, not 24-hour spans: at 23:30 on 1 March, an expiry at 00:30 on 2 March
  // gives 1 and reads "1 day left".
  const qint64 days = now.toUTC().date().daysTo(when.toUTC().date());
  if (days > 0) {
    return QStringLiteral("%1 day%2 left")
        .arg(days)
        .arg(days == 1 ? QString() : QStringLiteral("s"));
  }
  // Also reached when the date has passed but `expired` is false: the flag decides that, not this
  // clock.
  return QStringLiteral("today");
}

bool lessByExpiry(const quillbeck::InviteRecord& a, const quillbeck::InviteRecord& b) {
  // Compares the texts, which matches the order in time as long as all of them use the same ISO
  // form and zone.
  return a.expiresAt < b.expiresAt;
}

int reissueDays(const QString& createdAt, const QString& expiresAt) {
  const QDateTime created = QDateTime::fromString(createdAt, Qt::ISODateWithMs);
  const QDateTime expires = QDateTime::fromString(expiresAt, Qt::ISODateWithMs);
  if (!created.isValid() || !expires.isValid()) return 7;
  const qint64 seconds = created.secsTo(expires);
  // Adding 86399 before dividing rounds up: exactly 7 days (604800 s) gives 7, one second more
  // gives 8. A zero or negative span is raised to 1.
  return static_cast<int>(std::clamp<qint64>((seconds + 86399) / 86400, 1, 3650));
}

QString fillInviteTemplate(const QString& server, const QString& name, const QString& code,
                           const QString& command) {
  QString message =
      QSettings().value(QLatin1String(kInviteTemplateKey), defaultInviteTemplate()).toString();
  message.replace(QStringLiteral("{name}"), name);
  message.replace(QStringLiteral("{code}"), code);
  message.replace(QStringLiteral("{server}"), displayServerUrl(server));
  message.replace(QStringLiteral("{command}"), command);
  message.replace(QStringLiteral("{link}"), joinLinkText(server, code));
  return message;
}
