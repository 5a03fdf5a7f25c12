// A command line that does not fit its command: what is wrong with it, read
// from the command's own line of the usage text, and that line.
#include <QSet>

#include "session.h"

namespace cli {

namespace {

// One command of the usage text: its lines as printed, and the words of its
// syntax (the description after three blanks left out, bracketed groups as
// one word each).
struct UsageEntry {
  QStringList lines;
  QStringList syntax;
};

const QString kCommandIndent = QStringLiteral("  quillbeck ");
const QString kContinuedIndent = QStringLiteral("            ");

// The syntax words of a usage line's text: split at blanks outside
// brackets, up to the first run of three blanks (the description).
QStringList syntaxWords(QString text) {
  const qsizetype description = text.indexOf(QStringLiteral("   "));
  if (description >= 0) text.truncate(description);
  QStringList words;
  QString word;
  int depth = 0;
  for (const QChar c : text) {
    if (c == QLatin1Char('[') || c == QLatin1Char('(')) ++depth;
    if (c == QLatin1Char(']') || c == QLatin1Char(')')) --depth;
    if (c == QLatin1Char(' ') && depth == 0) {
      if (!word.isEmpty()) words.append(word);
      word.clear();
      continue;
    }
    word += c;
  }
  if (!word.isEmpty()) words.append(word);
  return words;
}

QList<UsageEntry> usageEntries() {
  QList<UsageEntry> entries;
  for (const QString& line : usageText().split(QLatin1Char('\n'))) {
    if (line.startsWith(kCommandIndent)) {
      entries.append(UsageEntry{{line}, syntaxWords(line.mid(kCommandIndent.size()))});
    } else if (line.startsWith(kContinuedIndent) && !entries.isEmpty()) {
      // A continued line holds more options, or a description.
      entries.last().lines.append(line);
      const QString more = line.trimmed();
      if (more.startsWith(QLatin1Char('['))) entries.last().syntax.append(syntaxWords(more));
    } else if (!line.startsWith(QLatin1Char(' '))) {
      // "Global:" and the like end the commands.
      if (!entries.isEmpty() && !line.isEmpty()) break;
    }
  }
  return entries;
}

bool isPlaceholder(const QString& word) {
  return word.startsWith(QLatin1Char('<')) || word.startsWith(QLatin1Char('('));
}

bool isOptionWord(const QString& word) {
  return word.startsWith(QLatin1Char('[')) || word.startsWith(QLatin1Char('-')) ||
         word == QLatin1String("|");
}

// Whether a syntax word is a literal that the typed word is (one of
// "show|test" and the like).
bool literalMatches(const QString& syntax, const QString& typed) {
  if (isPlaceholder(syntax) || isOptionWord(syntax)) return false;
  return syntax.split(QLatin1Char('|')).contains(typed);
}

// How many of the typed words the entry's leading literal words match.
int matchedWords(const UsageEntry& entry, const QStringList& typed) {
  int n = 0;
  while (n < entry.syntax.size() && n < typed.size() &&
         literalMatches(entry.syntax.at(n), typed.at(n)))
    ++n;
  return n;
}

// An item of a command line that is an option's name ("--server", "-h"),
// not a value such as "-" (standard input) or "-1".
bool looksLikeOption(const QString& item) {
  return item.size() > 1 && item.startsWith(QLatin1Char('-')) && !item.at(1).isDigit();
}

// What is wrong with the rest of a command line against the syntax words
// that follow the command's own: the first unknown option, an option
// without its value or given twice, a surplus argument, a missing argument
// or a missing option that the command needs. Empty when the words cannot
// tell.
QString syntaxProblem(const QStringList& syntax, const QStringList& rest) {
  QStringList required;   // positional arguments that must be there
  int optionalCount = 0;  // "(<a> | --b)" groups
  QSet<QString> valueOptions;
  QSet<QString> flags;
  QStringList requiredOptions;  // "--channel <name>" outside brackets
  bool separator = false;       // "[-- <extra args>]"
  bool alternatives = false;    // "a | b" outside brackets: too loose to say more
  for (qsizetype i = 0; i < syntax.size(); ++i) {
    const QString& word = syntax.at(i);
    if (word == QLatin1String("|")) {
      alternatives = true;
    } else if (word.startsWith(QLatin1Char('[')) || word.startsWith(QLatin1Char('('))) {
      if (word.startsWith(QLatin1Char('('))) ++optionalCount;
      const QStringList inner = syntaxWords(word.mid(1, word.size() - 2));
      for (qsizetype k = 0; k < inner.size(); ++k) {
        const QString& option = inner.at(k);
        if (option == QLatin1String("--")) {
          separator = true;
        } else if (option.startsWith(QLatin1String("--"))) {
          // "--dir <path>", and "--role admin|member|publisher": a word
          // after the option that is neither an option nor a "|" is its value.
          const bool takesValue = k + 1 < inner.size() &&
                                  !inner.at(k + 1).startsWith(QLatin1Char('-')) &&
                                  inner.at(k + 1) != QLatin1String("|");
          (takesValue ? valueOptions : flags).insert(option);
        }
      }
    } else if (word.startsWith(QLatin1String("--"))) {
      const bool takesValue =
          i + 1 < syntax.size() && syntax.at(i + 1).startsWith(QLatin1Char('<'));
      (takesValue ? valueOptions : flags).insert(word);
      requiredOptions.append(takesValue ? word + QLatin1Char(' ') + syntax.at(i + 1) : word);
      if (takesValue) ++i;
    } else {
      required.append(word);
    }
  }
  QSet<QString> given;
  QStringList positional;
  for (qsizetype i = 0; i < rest.size(); ++i) {
    const QString& item = rest.at(i);
    if (separator && item == QLatin1String("--")) break;
    if (!looksLikeOption(item)) {
      positional.append(item);
      continue;
    }
    if (valueOptions.contains(item)) {
      if (i + 1 >= rest.size() || rest.at(i + 1).isEmpty())
        return QStringLiteral("%1 needs a value").arg(item);
      if (given.contains(item)) return QStringLiteral("%1 is given twice").arg(item);
      given.insert(item);
      ++i;
    } else if (flags.contains(item)) {
      given.insert(item);
    } else {
      return QStringLiteral("unknown option '%1'").arg(item);
    }
  }
  if (positional.size() > required.size() + optionalCount) {
    return QStringLiteral("unexpected argument '%1'")
        .arg(positional.at(required.size() + optionalCount));
  }
  if (positional.size() < required.size()) {
    return QStringLiteral("missing %1").arg(required.at(positional.size()));
  }
  if (alternatives) return {};
  for (const QString& option : requiredOptions) {
    if (!given.contains(option.section(QLatin1Char(' '), 0, 0)))
      return QStringLiteral("missing %1").arg(option);
  }
  return {};
}

// The next literal words of the entries, each once, in their order.
QStringList nextWords(const QList<const UsageEntry*>& entries, int at) {
  QStringList words;
  for (const UsageEntry* entry : entries) {
    if (at >= entry->syntax.size()) continue;
    for (const QString& word : entry->syntax.at(at).split(QLatin1Char('|'))) {
      if (!words.contains(word)) words.append(word);
    }
  }
  return words;
}

}  // namespace

int printUsage(Session& session, const QString& why) {
  if (session.commandWords.isEmpty()) {
    session.out() << usageText();
    return 1;
  }
  const QStringList typed = session.commandWords + session.commandArgs;
  const QList<UsageEntry> entries = usageEntries();
  // The entries that name the command with the most words typed.
  int best = 0;
  QList<const UsageEntry*> matching;
  for (const UsageEntry& entry : entries) {
    const int n = matchedWords(entry, typed);
    if (n < session.commandWords.size() || n < best) continue;
    if (n > best) matching.clear();
    best = n;
    matching.append(&entry);
  }
  if (matching.isEmpty()) {
    session.out() << usageText();
    return 1;
  }
  // Of several, the one that takes any word where the next one was typed
  // ("build <id>" for "build abc").
  if (matching.size() > 1 && best < typed.size()) {
    QList<const UsageEntry*> open;
    for (const UsageEntry* entry : matching) {
      if (best < entry->syntax.size() && isPlaceholder(entry->syntax.at(best))) open.append(entry);
    }
    if (open.size() == 1) matching = open;
  }
  const QString command = typed.mid(0, best).join(QLatin1Char(' '));
  QString problem = why;
  if (problem.isEmpty() && matching.size() == 1) {
    problem = syntaxProblem(matching.first()->syntax.mid(best), typed.mid(best));
  } else if (problem.isEmpty()) {
    const QString choices = nextWords(matching, best).join(QStringLiteral(", "));
    problem = best < typed.size()
                  ? QStringLiteral("unknown word '%1' (one of: %2)").arg(typed.at(best), choices)
                  : QStringLiteral("missing one of: %1").arg(choices);
  }
  if (!problem.isEmpty()) {
    session.err() << command << ": " << problem << "\n\n";
    session.err().flush();
  }
  QString text = QStringLiteral("Usage:\n");
  for (const UsageEntry* entry : matching)
    text += entry->lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
  session.out() << text;
  return 1;
}

}  // namespace cli
