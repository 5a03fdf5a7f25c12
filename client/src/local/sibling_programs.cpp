// Finding the programs that ship beside the client.
#include "local/sibling_programs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

QString SiblingPrograms::cli() const {
  return find(QStringLiteral("quillbeck"), QStringLiteral("../cli/quillbeck"));
}

QString SiblingPrograms::varn() const {
  return find(QStringLiteral("quillbeck-varn"), QStringLiteral("../quillbeck-varn/quillbeck-varn"));
}

QString SiblingPrograms::server() const {
  return find(QStringLiteral("quillbeckd"), QStringLiteral("../server/quillbeckd"));
}

// In the build tree each program lies in a folder of its own beside the
// client's.
QString SiblingPrograms::find(const QString& program, const QString& pathInBuildTree) const {
  const QString folder = folder_.isEmpty() ? QCoreApplication::applicationDirPath() : folder_;
  const QString beside = QDir(folder).filePath(program);
  if (QFileInfo(beside).isFile()) return beside;
  const QString inTree = QDir::cleanPath(folder + QLatin1Char('/') + pathInBuildTree);
  if (QFileInfo(inTree).isFile()) return inTree;
  return {};
}
