/*
 * Turns the launch targets stored in a subscription's JSON into processes. The list is first
 * merged from the channel's targets and the person's own, and one entry of it is then resolved to
 * a program, a working folder and arguments, with paths held to the install directory. The
 * resolved record carries either ok or an error text, and the start step refuses a record that is
 * not ok. Scripts are rewritten to an interpreter call just before the start. Nothing is cached
 * here, so each resolve looks at the disk as it is at that moment.
 */
#include "quillbeck/launch_targets.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include "platform/program_files.h"

namespace quillbeck {

namespace {

const QString kOutside = QStringLiteral(
    "the executable is outside the install directory (enable \"allow launching outside\" for "
    "this target to run it)");

// Text after the last dot of the file name, in lower case: "Setup.EXE" gives "exe", "a.tar.gz"
// gives "gz", and "tool" gives an empty string. Dots in folder names do not count, since the path
// is cut down to its last part first.
QString lowerSuffix(const QString& path) {
  const QString name = QFileInfo(path).fileName();
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

QString cleanAbsolute(const QString& path) {
  return QDir::fromNativeSeparators(QDir::cleanPath(QDir(path).absolutePath()));
}

// Strictly inside: the folder's path followed by "/" begins the path.
bool inside(const QString& path, const QString& folder) {
  // The added slash keeps "/opt/app2/x" from counting as inside "/opt/app". A folder that already
  // ends in one, such as "/", is used as it is.
  const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
  return path.startsWith(prefix, Qt::CaseSensitive) && path.size() > prefix.size();
}

bool sameOrInside(const QString& path, const QString& folder) {
  return path == folder || inside(path, folder);
}

// A channel's target comes from the server: its working folder stays in the
// install folder, by its path and, once it exists, by where its links lead.
bool workingDirInside(const QString& workingDir, const QString& installDir) {
  // installDir must already have gone through cleanAbsolute, because the two are compared as plain
  // text.
  if (!sameOrInside(cleanAbsolute(workingDir), installDir)) return false;
  const QFileInfo real(workingDir);
  // A path that does not exist has an empty canonical path, which would fail the comparison, so a
  // missing folder is judged by its text alone.
  return !real.exists() ||
         sameOrInside(real.canonicalFilePath(), QFileInfo(installDir).canonicalFilePath());
}

}  // namespace

// Identifies a channel target by label and exe together. The control character between them keeps
// "a" + "bc" apart from "ab" + "c". Changing either part changes the key, so adjustments kept
// under the old key no longer apply.
QString launchTargetKey(const QJsonObject& target) {
  return target.value(QStringLiteral("label")).toString() + QChar(0x1F) +
         target.value(QStringLiteral("exe")).toString();
}

QJsonArray effectiveLaunchTargets(const QJsonObject& subscription) {
  const QJsonObject overrides = subscription.value(QStringLiteral("admin_overrides")).toObject();
  QJsonArray out;
  for (const QJsonValue& v : subscription.value(QStringLiteral("admin_launch_targets")).toArray()) {
    const QJsonObject target = v.toObject();
    const QString key = launchTargetKey(target);
    // A target without an override gets an empty object here, which makes the argument texts below
    // empty and the flags false.
    const QJsonObject adjust = overrides.value(key).toObject();
    QJsonObject entry;
    entry[QStringLiteral("source")] = QStringLiteral("admin");
    entry[QStringLiteral("akey")] = key;
    // Only these members are carried over. An "allow_outside" sent by the channel is dropped, so
    // its targets stay bound to the install directory when resolved.
    for (const char* member : {"label", "exe", "working_dir"}) {
      const QString name = QLatin1String(member);
      if (target.contains(name)) entry[name] = target.value(name);
    }
    // The channel's "args" are stored under another name, so launchArguments can place them
    // between the person's own two parts or leave them out.
    entry[QStringLiteral("admin_args")] = target.value(QStringLiteral("args")).toString();
    entry[QStringLiteral("pre_args")] = adjust.value(QStringLiteral("pre_args")).toString();
    entry[QStringLiteral("post_args")] = adjust.value(QStringLiteral("post_args")).toString();
    entry[QStringLiteral("ignore_server")] = adjust.value(QStringLiteral("ignore_server")).toBool();
    entry[QStringLiteral("favorite")] = adjust.value(QStringLiteral("favorite")).toBool();
    entry[QStringLiteral("primary")] = target.value(QStringLiteral("primary")).toBool();
    out.append(entry);
  }
  int index = 0;
  for (const QJsonValue& v : subscription.value(QStringLiteral("launch_targets")).toArray()) {
    QJsonObject entry = v.toObject();
    entry[QStringLiteral("source")] = QStringLiteral("user");
    // Counts positions in the person's own array, not in the merged list: with two channel targets
    // ahead of it, the first own target still gets 0.
    entry[QStringLiteral("uindex")] = index++;
    out.append(entry);
  }
  return out;
}

// Order is the person's leading part, the channel's, then the trailing part: pre "-v", admin
// "--port 80" and post "--log x" give -v --port 80 --log x, and with ignore_server -v --log x.
// Each part is split by itself, so an unclosed quote in one cannot swallow the next. "args" counts
// only where "pre_args" is absent.
QStringList launchArguments(const QJsonObject& target) {
  const QString base = target.contains(QStringLiteral("pre_args"))
                           ? target.value(QStringLiteral("pre_args")).toString()
                           : target.value(QStringLiteral("args")).toString();
  QStringList args = QProcess::splitCommand(base);
  if (!target.value(QStringLiteral("ignore_server")).toBool()) {
    args += QProcess::splitCommand(target.value(QStringLiteral("admin_args")).toString());
  }
  args += QProcess::splitCommand(target.value(QStringLiteral("post_args")).toString());
  return args;
}

ResolvedLaunch resolveLaunchTarget(const QJsonObject& subscription, const QJsonObject& target,
                                   const QStringList& extraArguments) {
  ResolvedLaunch r;
  const QString dir = subscription.value(QStringLiteral("dir")).toString();
  const QString exe = target.value(QStringLiteral("exe")).toString();
  if (dir.isEmpty() || exe.isEmpty()) {
    r.error = QStringLiteral("this launch target has no executable configured");
    return r;
  }
  const bool allowOutside = target.value(QStringLiteral("allow_outside")).toBool();
  const QString installDir = cleanAbsolute(dir);
  // filePath returns an absolute exe unchanged, and cleaning folds away ".." parts, so
  // "bin/../../x" is judged by where it ends up.
  const QString program = cleanAbsolute(QDir(installDir).filePath(exe));
  // The check on the text comes before the look at the disk, so a path outside is refused whether
  // or not it exists.
  if (!allowOutside && !inside(program, installDir)) {
    r.error = kOutside;
    return r;
  }
  if (!QFileInfo::exists(program)) {
    r.error = QStringLiteral("not found: %1 (has this subscription synced yet?)")
                  .arg(QDir::toNativeSeparators(program));
    return r;
  }
  // A link inside the install directory may lead out of it, so the resolved paths are compared
  // too. This has to follow the existence check, as a missing file has no canonical path.
  if (!allowOutside &&
      !inside(QFileInfo(program).canonicalFilePath(), QFileInfo(installDir).canonicalFilePath())) {
    r.error = kOutside;
    return r;
  }
  r.program = program;
  const QString workingDir = target.value(QStringLiteral("working_dir")).toString();
  r.workingDir = workingDir.isEmpty() ? dir : QDir(dir).filePath(workingDir);
  // The person's own targets may name any working folder; only a channel's is confined.
  const bool fromChannel =
      target.value(QStringLiteral("source")).toString() == QLatin1String("admin");
  if (fromChannel && !workingDirInside(r.workingDir, installDir)) {
    r.error = QStringLiteral("the working folder %1 is outside the install directory")
                  .arg(QDir::toNativeSeparators(cleanAbsolute(r.workingDir)));
    // Program and folder were filled in before this check, so both are emptied to keep a refused
    // target from leaving a usable path behind.
    r.program.clear();
    r.workingDir.clear();
    return r;
  }
  r.arguments = launchArguments(target) + extraArguments;
  const QString suffix = lowerSuffix(program);
  r.isScript = suffix == QLatin1String("bat") || suffix == QLatin1String("cmd") ||
               suffix == QLatin1String("ps1");
  // The file itself is examined only when its suffix settles nothing. Being neither script nor
  // executable is no error here: ok only says that the target resolved, and startLaunchTarget
  // turns such a file away.
  r.isExecutable =
      suffix.isEmpty() || suffix == QLatin1String("exe") || suffix == QLatin1String("com") ||
      suffix == QLatin1String("scr") ||
      (!r.isScript && platform::isProgramFile(QFile::encodeName(program).toStdString()));
  r.ok = true;
  return r;
}

// Yields what to hand to the process start, which for a script is not the script itself. On false,
// program and arguments are not to be used.
bool launchCommand(const ResolvedLaunch& resolved, QString& program, QStringList& arguments,
                   QString* error) {
  const QString suffix = lowerSuffix(resolved.program);
  const QString native = QDir::toNativeSeparators(resolved.program);
  if (suffix == QLatin1String("bat") || suffix == QLatin1String("cmd")) {
    if (error) {
      *error = QStringLiteral("cannot run %1: .%2 scripts need the Windows command interpreter")
                   .arg(native, suffix);
    }
    return false;
  }
  if (suffix == QLatin1String("ps1")) {
    program = QStandardPaths::findExecutable(QStringLiteral("pwsh"));
    if (program.isEmpty()) {
      if (error)
        *error = QStringLiteral("cannot run %1: PowerShell (pwsh) is not installed").arg(native);
      return false;
    }
    // PowerShell passes everything after -File and the script's path to the script, so its own
    // options must stand before them.
    arguments = QStringList{QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                            QStringLiteral("-File"), native} +
                resolved.arguments;
    return true;
  }
  program = resolved.program;
  arguments = resolved.arguments;
  // Builds carry no file modes: a program that its install left without an
  // execute bit gets it here.
  if (resolved.isExecutable)
    platform::markIfProgram(QFile::encodeName(resolved.program).toStdString(), nullptr);
  return true;
}

bool startLaunchTarget(const ResolvedLaunch& resolved, qint64* pid, QString* error) {
  // Cleared first, so that each failure below leaves 0 and not an old id.
  if (pid) *pid = 0;
  if (!resolved.ok) {
    if (error) *error = resolved.error;
    return false;
  }
  if (!resolved.isExecutable && !resolved.isScript) {
    if (error) {
      *error = QStringLiteral("cannot run %1: it is neither a program nor a script")
                   .arg(QDir::toNativeSeparators(resolved.program));
    }
    return false;
  }
  QString program;
  QStringList arguments;
  if (!launchCommand(resolved, program, arguments, error)) return false;
  qint64 started = 0;
  // For a script the process started would be the interpreter, so no id is asked for and *pid
  // stays 0 even on success.
  const bool ok = QProcess::startDetached(program, arguments, resolved.workingDir,
                                          resolved.isExecutable ? &started : nullptr);
  if (!ok) {
    if (error) *error = QStringLiteral("cannot start %1").arg(QDir::toNativeSeparators(program));
    return false;
  }
  if (pid && resolved.isExecutable) *pid = started;
  return true;
}

}  // namespace quillbeck
