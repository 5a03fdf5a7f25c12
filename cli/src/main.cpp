// quillbeck: one command per run, chosen by the first words of the command
// line; the process exits with the command's exit code.
#include <QCoreApplication>
#include <QStringList>
#include <vector>

#include "dispatch.h"
#include "platform/arguments.h"
#include "session.h"

namespace {

// Tokens and secrets typed as arguments are visible in the process list for as long as
// the program runs: once the arguments are copied, blank the secret ones out
// there. items are the arguments without "--json"; at[i] is the position of
// items[i] in argv.
void blankSecrets(char** argv, const QStringList& items, const std::vector<int>& at) {
  auto blank = [&](qsizetype index) {
    if (index >= items.size()) return;
    platform::blankArgument(argv[at[index]]);
  };
  auto words = [&](std::initializer_list<const char*> expected) {
    qsizetype i = 1;
    for (const char* word : expected) {
      if (items.value(i++) != QLatin1String(word)) return false;
    }
    return true;
  };
  if (words({"server", "set-token"}) || words({"config", "set", "token"})) blank(4);
  // The invite code of join: its second positional argument.
  if (words({"join"})) {
    int positional = 0;
    for (qsizetype i = 2; i < items.size(); ++i) {
      if (items.at(i) == QLatin1String("--install-root") ||
          items.at(i) == QLatin1String("--machine")) {
        ++i;
      } else if (++positional == 2) {
        blank(i);
        break;
      }
    }
  }
  for (qsizetype i = 1; i + 1 < items.size(); ++i) {
    if (items.at(i) == QLatin1String("--")) break;
    if (items.at(i) == QLatin1String("--token") || items.at(i) == QLatin1String("--secret-key") ||
        items.at(i) == QLatin1String("--client-secret")) {
      blank(i + 1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Quillbeck"));
  QCoreApplication::setApplicationName(QStringLiteral("Quillbeck"));
  QCoreApplication::setApplicationVersion(QLatin1String(cli::kVersion));

  cli::Session session;
  // "--json" is the output switch wherever it stands before a "--"; what
  // follows "--" belongs to the program that run starts.
  QStringList items;
  std::vector<int> at;
  bool beforeSeparator = true;
  for (int i = 0; i < argc; ++i) {
    const QString item = QString::fromLocal8Bit(argv[i]);
    if (i > 0 && item == QLatin1String("--")) beforeSeparator = false;
    if (beforeSeparator && i > 0 && item == QLatin1String("--json")) {
      session.jsonOutput = true;
      continue;
    }
    items.append(item);
    at.push_back(i);
  }
  blankSecrets(argv, items, at);
  if (items.size() < 2) return cli::printUsage(session);
  // --help or -h anywhere before a "--": the usage of the command typed so
  // far, before anything is read or written.
  const qsizetype end =
      items.contains(QStringLiteral("--")) ? items.indexOf(QStringLiteral("--")) : items.size();
  for (qsizetype i = 1; i < end; ++i) {
    if (items.at(i) != QLatin1String("--help") && items.at(i) != QLatin1String("-h")) continue;
    QStringList words;
    for (qsizetype w = 1; w < i && !items.at(w).startsWith(QLatin1Char('-')); ++w)
      words.append(items.at(w));
    session.out() << cli::commandUsageText(words);
    session.out().flush();
    return session.out().status() == QTextStream::Ok ? 0 : 1;
  }
  const int code = cli::dispatch(session, items);
  // A command that needed a token it may not send did not do its work.
  return code != 0 && session.tokenHeldBack ? 2 : code;
}
