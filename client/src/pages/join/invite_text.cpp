/*
 * Reads pasted text as a server address and an invite code. A link is taken apart as a URL; other
 * text is split into words by splitWords, then sorted into options and positional words. The
 * caller's parts are written only on success, so a refused text leaves them as they were.
 */
#include "pages/join/invite_text.h"

#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

namespace {

// The words of a line as a shell splits them: white space separates, and
// '...' or "..." keep a value with blanks whole. False for an open quote.
bool splitWords(const QString& text, QStringList& words) {
  QString word;
  bool inWord = false;
  QChar quote;
  for (const QChar c : text) {
    if (!quote.isNull()) {
      if (c == quote) {
        quote = QChar();
      } else {
        word += c;
      }
    } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
      quote = c;
      // A quote starts a word even with nothing inside, so "" yields an empty word, and "/a b"/c
      // yields the single word /a b/c.
      inWord = true;
    } else if (c.isSpace()) {
      if (inWord) words << word;
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (!quote.isNull()) return false;
  if (inWord) words << word;
  return true;
}

}  // namespace

bool splitInviteText(const QString& text, InviteParts& parts) {
  const QString trimmed = text.trimmed();
  if (trimmed.startsWith(QStringLiteral("quillbeck://"))) {
    const QUrl link(trimmed, QUrl::TolerantMode);
    const QUrlQuery query(link);
    if (link.host() != QStringLiteral("join") || !query.hasQueryItem(QStringLiteral("server"))) {
      return false;
    }
    parts = {};
    parts.server = query.queryItemValue(QStringLiteral("server"), QUrl::FullyDecoded);
    // A link without a code still succeeds and leaves the code empty.
    parts.code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    return true;
  }
  QStringList words;
  if (!splitWords(trimmed, words)) return false;
  if (words.size() >= 2 && words[0] == QStringLiteral("quillbeck") &&
      words[1] == QStringLiteral("join")) {
    words = words.mid(2);
  }
  InviteParts read;
  QStringList positional;
  for (qsizetype i = 0; i < words.size(); ++i) {
    const QString& word = words[i];
    QString* option = nullptr;
    if (word == QStringLiteral("--install-root")) {
      option = &read.installRoot;
    } else if (word == QStringLiteral("--machine")) {
      option = &read.machine;
    } else if (word.startsWith(QStringLiteral("--"))) {
      return false;  // an option the line may not carry
    } else {
      positional << word;
      continue;
    }
    // Refuses an option with no value after it, or one given twice. The repeat shows as a value
    // already set, which works because empty values are refused below.
    if (i + 1 >= words.size() || !option->isEmpty()) return false;
    *option = words[++i];
    if (option->isEmpty()) return false;
  }
  // An address alone, as when typed by hand, gives one word and is refused here.
  if (positional.size() != 2) return false;
  if (!positional[0].startsWith(QStringLiteral("http://")) &&
      !positional[0].startsWith(QStringLiteral("https://"))) {
    return false;
  }
  read.server = positional[0];
  read.code = positional[1];
  parts = read;
  return true;
}

bool isInstallRootPlaceholder(const QString& root) {
  return root.startsWith(QLatin1Char('<')) && root.endsWith(QLatin1Char('>'));
}
