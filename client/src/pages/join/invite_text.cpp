#include "pages/join/invite_text.h"

#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

bool splitInviteText(const QString& text, InviteParts& parts) {
  const QString trimmed = text.trimmed();
  if (trimmed.startsWith(QStringLiteral("quillbeck://"))) {
    const QUrl link(trimmed, QUrl::TolerantMode);
    const QUrlQuery query(link);
    if (link.host() != QStringLiteral("join") || !query.hasQueryItem(QStringLiteral("server"))) {
      return false;
    }
    parts.server = query.queryItemValue(QStringLiteral("server"), QUrl::FullyDecoded);
    parts.code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    return true;
  }
  QStringList words = text.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
  if (words.size() >= 2 && words[0] == QStringLiteral("quillbeck") &&
      words[1] == QStringLiteral("join")) {
    words = words.mid(2);
  }
  if (words.size() != 2) return false;
  if (!words[0].startsWith(QStringLiteral("http://")) &&
      !words[0].startsWith(QStringLiteral("https://"))) {
    return false;
  }
  parts.server = words[0];
  parts.code = words[1];
  return true;
}
