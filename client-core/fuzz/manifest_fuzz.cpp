// The client's one-pass reader of a whole-file manifest against Qt's JSON
// reader: any text is read or refused without a crash, and a text that it
// reads is a JSON object to Qt too, with the same files in the same order,
// each with the same path and, where the reader found one, the same size.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "file_download.h"

namespace {

// The members as the download reads them: a "files" that is not a list
// lists nothing; an element that is not an object is a file without a
// path or a size.
void compareWithQt(const QByteArray& text, const quillbeck::WholeFileManifest& manifest) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) std::abort();
  const QJsonValue files = doc.object().value(QStringLiteral("files"));
  const QJsonArray list = files.isArray() ? files.toArray() : QJsonArray();
  if (manifest.count() != list.size()) std::abort();
  for (qsizetype i = 0; i < manifest.count(); ++i) {
    const QJsonObject entry = list.at(i).toObject();
    const QJsonValue path = entry.value(QStringLiteral("path"));
    if (manifest.path(i) != (path.isString() ? path.toString() : QString())) std::abort();
    const qint64 size = manifest.size(i);
    if (size < -1) std::abort();
    if (size >= 0) {
      const QJsonValue listed = entry.value(QStringLiteral("size"));
      if (!listed.isDouble() || listed.toDouble() != double(size)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
  quillbeck::WholeFileManifest manifest;
  QString error;
  if (!quillbeck::parseWholeFileManifest(text, manifest, error)) {
    if (error.isEmpty()) std::abort();  // every refusal says why
    return 0;
  }
  compareWithQt(text, manifest);
  return 0;
}
