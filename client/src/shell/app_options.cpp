#include "shell/app_options.h"

namespace {

QString folderAfter(const QStringList& args, const QString& option) {
  const qsizetype at = args.indexOf(option);
  return at + 1 < args.size() ? args.at(at + 1) : QStringLiteral("docs-shots");
}

}  // namespace

AppOptions parseAppOptions(const QStringList& args) {
  AppOptions options;
  options.captureDocs = args.contains(QStringLiteral("--capture-docs"));
  options.captureFennick =
      !options.captureDocs && args.contains(QStringLiteral("--capture-fennick"));
  if (options.captureDocs)
    options.captureFolder = folderAfter(args, QStringLiteral("--capture-docs"));
  if (options.captureFennick) {
    options.captureFolder = folderAfter(args, QStringLiteral("--capture-fennick"));
  }
  options.crashTest = args.contains(QStringLiteral("--crash-test"));
  options.reset = args.contains(QStringLiteral("--reset"));
  options.afterReset = args.contains(QStringLiteral("--after-reset"));
  for (qsizetype i = 0; i < args.size(); ++i) {
    const QString& arg = args.at(i);
    if (arg.startsWith(QLatin1String(kLinkScheme))) {
      options.pendingLink = arg;
    } else if (arg == QLatin1String("--config-dir") && i + 1 < args.size()) {
      options.hasConfigDir = true;
      options.configDir = args.at(++i);
    }
  }
  return options;
}
