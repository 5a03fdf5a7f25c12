/*
 * Turns history entries into JSON and back, and reads and writes them as one whole file. Loading
 * and saving both go through readHistoryFile, which limits the size and refuses what is not a
 * regular file. A change to the history is a round of loading the list, editing it
 * (appendHistoryEntry for a new entry) and saving it all again. Nothing here locks the file, so a
 * caller must keep two such rounds from overlapping, or the later save drops the other's change.
 * The remaining functions supply an entry's time and size and the text shown for its outcome.
 */
#include "pages/history/download_history.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <algorithm>
#include <filesystem>

#include "platform/whole_file.h"
#include "ui/small_widgets.h"

namespace {

QJsonObject toJson(const DownloadHistoryEntry& e) {
  // QJsonObject keeps its keys sorted, so the compact text has them in order.
  QJsonObject o{{QStringLiteral("ts"), e.ts},           {QStringLiteral("sub"), e.sub},
                {QStringLiteral("channel"), e.channel}, {QStringLiteral("build"), e.build},
                {QStringLiteral("engine"), e.engine},   {QStringLiteral("outcome"), e.outcome},
                {QStringLiteral("detail"), e.detail}};
  // An absent "size" reads back as -1 and an absent "count" as 1, so leaving out these defaults
  // loses nothing.
  if (e.size >= 0) o.insert(QStringLiteral("size"), e.size);
  if (e.count > 1) o.insert(QStringLiteral("count"), e.count);
  return o;
}

// Accepts any object: a missing key or a value of the wrong type falls back to the field's
// default, so one odd entry does not spoil the rest.
DownloadHistoryEntry fromJson(const QJsonObject& o) {
  DownloadHistoryEntry e;
  e.ts = o.value(QStringLiteral("ts")).toString();
  e.sub = o.value(QStringLiteral("sub")).toString();
  e.channel = o.value(QStringLiteral("channel")).toString();
  e.build = o.value(QStringLiteral("build")).toString();
  e.engine = o.value(QStringLiteral("engine")).toString();
  e.outcome = o.value(QStringLiteral("outcome")).toString();
  e.detail = o.value(QStringLiteral("detail")).toString();
  const QJsonValue size = o.value(QStringLiteral("size"));
  // A number that is not whole, such as 1.5, also becomes -1.
  e.size = size.isDouble() ? size.toInteger(-1) : -1;
  const QJsonValue count = o.value(QStringLiteral("count"));
  // Zero, negative and fractional counts become 1, and large ones are capped before the cast so
  // that they fit an int: 5000000000 becomes 1073741824.
  e.count = count.isDouble() && count.toInteger(1) > 1
                ? static_cast<int>(std::min<qint64>(count.toInteger(1), 1 << 30))
                : 1;
  return e;
}

// Far more than the newest kHistoryLimit entries take.
constexpr std::size_t kMaxHistoryBytes = std::size_t(16) << 20;

// Reads the history file without waiting on whatever has its name (a pipe
// or a device there is refused, not read).
platform::WholeRead readHistoryFile(const QString& path, QByteArray* content, QString* why) {
  std::string bytes;
  std::string error;
  const platform::WholeRead read = platform::readRegularFile(QFile::encodeName(path).toStdString(),
                                                             kMaxHistoryBytes, &bytes, &error);
  *content = QByteArray::fromStdString(bytes);
  *why = QString::fromLocal8Bit(error.c_str());
  return read;
}

}  // namespace

QString downloadHistoryPath() {
  return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
         QStringLiteral("/download-history.json");
}

QList<DownloadHistoryEntry> loadHistory(const QString& path, QString* problem) {
  QList<DownloadHistoryEntry> entries;
  QByteArray content;
  QString why;
  const platform::WholeRead read = readHistoryFile(path, &content, &why);
  if (problem) {
    *problem =
        read == platform::WholeRead::Failed
            ? QStringLiteral("could not read %1: %2").arg(QDir::toNativeSeparators(path), why)
            : QString();
  }
  if (read != platform::WholeRead::Read) return entries;
  // Text that is not a JSON array gives an empty array here, without a problem text; it is
  // saveHistory that puts such a file aside.
  const QJsonArray array = QJsonDocument::fromJson(content).array();
  entries.reserve(array.size());
  for (const QJsonValue& value : array) entries.append(fromJson(value.toObject()));
  return entries;
}

// The order matters: the folder is made, then whatever has the file's name is examined and if need
// be moved, and only then is the new content written.
bool saveHistory(const QString& path, const QList<DownloadHistoryEntry>& entries, QString* error) {
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
    if (error) *error = QStringLiteral("cannot create the folder of %1").arg(path);
    return false;
  }
  QByteArray content;
  QString why;
  const platform::WholeRead read = readHistoryFile(path, &content, &why);
  // Only a regular file is replaced; a pipe, a device or a folder in its
  // place is left as it is.
  if (read == platform::WholeRead::Failed && !QFileInfo(path).isFile()) {
    if (error)
      *error = QStringLiteral("could not write %1: %2").arg(QDir::toNativeSeparators(path), why);
    return false;
  }
  // A file that holds something else than a history is kept aside.
  if (read == platform::WholeRead::Failed ||
      (read == platform::WholeRead::Read && !content.trimmed().isEmpty() &&
       !QJsonDocument::fromJson(content).isArray())) {
    const QString aside = path + QStringLiteral(".bad");
    // QFile::rename does not overwrite, so an earlier ".bad" file must go first; only the latest
    // one is kept.
    QFile::remove(aside);
    if (!QFile::rename(path, aside)) {
      if (error) *error = QStringLiteral("cannot keep the unreadable %1 aside").arg(path);
      return false;
    }
  }
  QJsonArray array;
  for (const DownloadHistoryEntry& e : entries) array.append(toJson(e));
  // The old history stays as it was unless the new one was written whole.
  std::string written;
  if (!platform::replaceFile(QFile::encodeName(path).toStdString(),
                             QJsonDocument(array).toJson(QJsonDocument::Compact).toStdString(),
                             false, &written)) {
    if (error) {
      *error = QStringLiteral("could not write %1: %2")
                   .arg(QDir::toNativeSeparators(path), QString::fromStdString(written));
    }
    return false;
  }
  return true;
}

void appendHistoryEntry(QList<DownloadHistoryEntry>& entries, const DownloadHistoryEntry& entry) {
  entries.append(entry);
  // The oldest entries are at the front: with 503 entries the first 3 go.
  if (entries.size() > kHistoryLimit) entries.remove(0, entries.size() - kHistoryLimit);
}

QString historyTimestamp() {
  return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
}

// Uses the error-code forms throughout, so a folder that cannot be read gives a smaller sum and
// not an exception.
qint64 installedSize(const QString& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  qint64 total = 0;
  // The iterator does not follow linked folders unless told to.
  fs::recursive_directory_iterator it(fs::path(dir.toStdString()),
                                      fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) {
      // The loop condition tests ec, so it must be cleared, or one file that vanished during the
      // walk would end the whole count.
      ec.clear();
      continue;
    }
    if (fs::is_regular_file(status)) {
      const std::uintmax_t size = it->file_size(ec);
      // On an error file_size returns the largest possible value, which must not be added.
      if (!ec) total += static_cast<qint64>(size);
      ec.clear();
    }
  }
  return total;
}

QString outcomeLabel(const QString& outcome) {
  if (outcome == QLatin1String("downloaded")) return QStringLiteral("Downloaded");
  if (outcome == QLatin1String("blocked")) return QStringLiteral("Update waiting");
  if (outcome == QLatin1String("failed")) return QStringLiteral("Failed");
  // An outcome word not listed above, perhaps from an edited file, still gets a label.
  return capitalizeFirst(outcome);
}
