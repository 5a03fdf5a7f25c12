// A second writer of config.json for the store's race test: adds count
// subscriptions named "<prefix>-<n>" one update at a time, each a whole
// read-change-write of the file. Exits 1 when an update fails.
#include <QCoreApplication>
#include <QStringList>
#include <cstdio>

#include "quillbeck/config_store.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() != 4) {
    std::fprintf(stderr, "usage: config-writer <server> <prefix> <count>\n");
    return 2;
  }
  const quillbeck::ConfigStore store;
  const int count = args.at(3).toInt();
  for (int n = 0; n < count; ++n) {
    QString error;
    const bool ok = store.update(
        [&](quillbeck::Config& config) {
          quillbeck::Subscription sub;
          sub.name = QStringLiteral("%1-%2").arg(args.at(2)).arg(n);
          sub.server = args.at(1);
          sub.channel = sub.name;
          QString refused;
          return quillbeck::addSubscription(config, sub, refused);
        },
        &error);
    if (!ok) {
      std::fprintf(stderr, "%s\n", qPrintable(error));
      return 1;
    }
  }
  return 0;
}
