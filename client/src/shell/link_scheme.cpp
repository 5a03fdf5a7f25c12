/*
 * Builds a desktop entry and an edited mimeapps.list as text in memory, then writes each file
 * whole through writeFile. The command passes two layers on its way into the entry:
 * quoteExecArgument quotes each argument for the Exec key, and escapeValue then escapes the
 * finished line as a string value. The entry is written first, so a failure there leaves
 * mimeapps.list untouched.
 */
#include "shell/link_scheme.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include "platform/whole_file.h"

namespace {

// Replaces the file whole; on a failure it stays as it was and err gets
// "<path>: <the system's reason>".
bool writeFile(const QString& path, const QByteArray& bytes, QString* err) {
  // The result is not looked at: without the folder the write below fails and supplies the reason.
  QDir().mkpath(QFileInfo(path).absolutePath());
  std::string why;
  if (platform::replaceFile(QFile::encodeName(path).toStdString(),
                            std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())),
                            false, &why)) {
    return true;
  }
  if (err) *err = QStringLiteral("%1: %2").arg(path, QString::fromStdString(why));
  return false;
}

// mimeapps.list with the default handler of the scheme set to our entry;
// every other line stays as it was.
QByteArray withDefaultHandler(const QString& existing) {
  const QString key = QStringLiteral("x-scheme-handler/quillbeck");
  const QString line = key + QLatin1Char('=') + QLatin1String(kDesktopEntryName);
  QStringList lines = existing.split(QLatin1Char('\n'));
  // Text that ends in a line break splits into a last empty element, and empty text into a single
  // one. It is dropped because the return adds the final break itself.
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  qsizetype section = -1;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    if (lines.at(i).trimmed() == QLatin1String("[Default Applications]")) section = i;
  }
  if (section < 0) {
    lines << QStringLiteral("[Default Applications]") << line;
  } else {
    qsizetype end = section + 1;
    bool replaced = false;
    // Stops at the next section header or the end of the list, so end is also where a missing line
    // is inserted.
    for (; end < lines.size() && !lines.at(end).trimmed().startsWith(QLatin1Char('[')); ++end) {
      // Compares only the trimmed part before the first "=", so a line written with spaces around
      // the sign is replaced too.
      if (lines.at(end).section(QLatin1Char('='), 0, 0).trimmed() == key) {
        lines[end] = line;
        replaced = true;
      }
    }
    if (!replaced) lines.insert(end, line);
  }
  return (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

}  // namespace

// One argument of an Exec key: in double quotes, with ", `, $ and \ escaped by
// a backslash, and % doubled so that it is no field code.
QString quoteExecArgument(const QString& arg) {
  QString quoted;
  for (const QChar c : arg) {
    if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
        c == QLatin1Char('\\')) {
      quoted += QLatin1Char('\\');
    }
    // For example, a$b 5% becomes "a\$b 5%%".
    if (c == QLatin1Char('%')) quoted += QLatin1Char('%');
    quoted += c;
  }
  return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// A value of a desktop entry string key: backslashes and line breaks escaped.
QString escapeValue(const QString& value) {
  QString out = value;
  // Backslashes go first: done later, this would double the ones that the line break replacements
  // add.
  out.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
  out.replace(QLatin1Char('\n'), QLatin1String("\\n"));
  out.replace(QLatin1Char('\r'), QLatin1String("\\r"));
  return out;
}

QString linkSchemeExecLine(const LinkSchemeOptions& options) {
  QString exec = quoteExecArgument(options.program);
  if (!options.configDir.isEmpty()) {
    exec += QStringLiteral(" --config-dir ") + quoteExecArgument(options.configDir);
  }
  // The field code stays outside quoteExecArgument, which would double its % and turn it into
  // plain text.
  return exec + QStringLiteral(" %u");
}

bool registerLinkScheme(const LinkSchemeOptions& options, QString* err) {
  const QString applications =
      options.applicationsDir.isEmpty()
          ? QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                QStringLiteral("/applications")
          : options.applicationsDir;
  const QString mimeApps =
      options.mimeAppsFile.isEmpty()
          ? QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                QStringLiteral("/mimeapps.list")
          : options.mimeAppsFile;
  // With both layers applied, a folder a$b stands in the file as "a\\$b". The single arg() call
  // does not scan the inserted command for place markers, so percent signs in it survive.
  const QString entry = QStringLiteral(
                            "[Desktop Entry]\n"
                            "Type=Application\n"
                            "Name=Quillbeck\n"
                            "Exec=%1\n"
                            "MimeType=x-scheme-handler/quillbeck;\n"
                            "NoDisplay=true\n"
                            "Terminal=false\n")
                            .arg(escapeValue(linkSchemeExecLine(options)));
  if (!writeFile(applications + QLatin1Char('/') + QLatin1String(kDesktopEntryName), entry.toUtf8(),
                 err)) {
    return false;
  }
  QFile current(mimeApps);
  QString existing;
  // A missing file leaves existing empty, which yields just the section header and our line.
  if (current.open(QIODevice::ReadOnly)) existing = QString::fromUtf8(current.readAll());
  current.close();
  return writeFile(mimeApps, withDefaultHandler(existing), err);
}
