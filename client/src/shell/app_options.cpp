/*
 * Turns the argument list into an AppOptions value and settles which configuration folder applies.
 * Plain flags are looked up anywhere in the list, then one pass in order picks up links and
 * "--config-dir" with its folder. Problems are only recorded in the error field; acting on them is
 * left to the caller. Relative configuration folders are made absolute here, while the current
 * directory is still the one they were meant for.
 */
#include "shell/app_options.h"

#include <QDir>

namespace {

// Whether the argument is one of the options of the command line or a link,
// and so never the folder of a capture option.
bool isOptionOrLink(const QString& arg) {
  // An option added to the parser belongs here too, or it would be taken as a folder when it
  // follows "--capture-docs" or "--config-dir".
  static const QStringList options = {
      QStringLiteral("--capture-docs"), QStringLiteral("--capture-fennick"),
      QStringLiteral("--crash-test"),   QStringLiteral("--reset"),
      QStringLiteral("--after-reset"),  QStringLiteral("--config-dir"),
      QStringLiteral("--help"),         QStringLiteral("-h")};
  return options.contains(arg) || arg.startsWith(QLatin1String(kLinkScheme));
}

// The option must be in args: for a missing one indexOf gives -1, and the first argument would be
// taken as its folder. "--capture-docs out" gives "out", while "--capture-docs --reset" gives the
// default.
QString folderAfter(const QStringList& args, const QString& option) {
  const qsizetype at = args.indexOf(option);
  if (at + 1 < args.size() && !isOptionOrLink(args.at(at + 1))) return args.at(at + 1);
  return QStringLiteral("docs-shots");
}

// A folder given relative to the directory the client was started in, as an
// absolute path: the client hands it on to processes that start elsewhere
// (a restart after an update, a link opened from a browser). Empty stays
// empty.
QString absoluteFolder(const QString& folder) {
  if (folder.isEmpty() || QDir::isAbsolutePath(folder)) return folder;
  // Started in /work/app, "../cfg" becomes /work/cfg.
  return QDir::cleanPath(QDir::current().absoluteFilePath(folder));
}

}  // namespace

QString settledConfigDir(const AppOptions& options, const QString& inherited) {
  // This folder was already made absolute by parseAppOptions; the inherited one has not been, so
  // it is converted below.
  if (options.hasConfigDir && !options.configDir.isEmpty()) return options.configDir;
  return absoluteFolder(inherited);
}

// Looks at the raw arguments, so it needs no parse first and works even when the rest of the line
// has an error.
bool asksForUsage(const QStringList& args) {
  return args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"));
}

// The option names and the docs-shots default are written out by hand, so a change in the parser
// has to be repeated in this text.
QString appUsage() {
  return QStringLiteral(
      "Usage: quillbeck-client [--config-dir <folder>] [--reset [--after-reset]] "
      "[quillbeck://<link>]\n"
      "       quillbeck-client --capture-docs [<folder>] | --capture-fennick [<folder>]\n"
      "       quillbeck-client --crash-test | --help\n"
      "\n"
      "The Quillbeck desktop client. It starts into the system tray and keeps the builds of\n"
      "its subscriptions in sync; one client runs per configuration folder, and a second\n"
      "start hands its link (or asks the running client to show its window) and ends.\n"
      "\n"
      "  --config-dir <folder>       the configuration folder (default: QUILLBECK_CONFIG_DIR,\n"
      "                              else the user's configuration folder)\n"
      "  --reset                     clear the desktop settings, config.json and the download\n"
      "                              history, then start\n"
      "  --after-reset               with --reset: wait for the running client to end instead\n"
      "                              of handing over to it\n"
      "  quillbeck://<link>          a link to open, such as an invite to join a server\n"
      "  --capture-docs [<folder>]   save the documentation's pictures (default docs-shots)\n"
      "                              and quit\n"
      "  --capture-fennick [<folder>]  save the demo environment's settings tab and quit\n"
      "  --crash-test                end with a fault once crash reporting is set up\n"
      "  -h, --help                  print this help and exit\n");
}

AppOptions parseAppOptions(const QStringList& args) {
  AppOptions options;
  options.captureDocs = args.contains(QStringLiteral("--capture-docs"));
  // When both capture options are given, the documentation one wins and this one stays false, so
  // captureFolder has a single meaning.
  options.captureFennick =
      !options.captureDocs && args.contains(QStringLiteral("--capture-fennick"));
  if (options.captureDocs)
    options.captureFolder = folderAfter(args, QStringLiteral("--capture-docs"));
  if (options.captureFennick) {
    options.captureFolder = folderAfter(args, QStringLiteral("--capture-fennick"));
  }
  // A search of the whole list is enough for these flags, because an argument spelled like an
  // option is refused as a folder in both places that take one.
  options.crashTest = args.contains(QStringLiteral("--crash-test"));
  options.reset = args.contains(QStringLiteral("--reset"));
  options.afterReset = args.contains(QStringLiteral("--after-reset"));
  for (qsizetype i = 0; i < args.size(); ++i) {
    const QString& arg = args.at(i);
    if (arg.startsWith(QLatin1String(kLinkScheme))) {
      // Overwrites an earlier link, so the last one counts.
      options.pendingLink = arg;
    } else if (arg == QLatin1String("--config-dir")) {
      // Without a folder the client would quietly use another configuration
      // than the one asked for.
      if (i + 1 >= args.size() || args.at(i + 1).isEmpty() || isOptionOrLink(args.at(i + 1))) {
        options.error = QStringLiteral("--config-dir needs a folder");
        continue;
      }
      options.hasConfigDir = true;
      // The increment steps over the folder so that it is not examined as an argument itself. With
      // "--config-dir a --config-dir b", b replaces a.
      options.configDir = absoluteFolder(args.at(++i));
    }
  }
  return options;
}
