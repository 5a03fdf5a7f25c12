/*
 * Sends one file with an HTTP PUT by handing the request to varn's blocking-style call and turning
 * its outputs into Qt types for the caller.
 */
#include "quillbeck/file_upload.h"

#include <QFile>

#include "varn/http.h"

namespace quillbeck {

FileUploadResult uploadFile(const FileUpload& upload) {
  varn::TransferLimits limits;
  limits.lowSpeedTimeSeconds = upload.silentPeerSeconds;
  varn::UploadProgress progress;
  if (upload.progress) {
    // Holds upload by reference, so it may be called only until uploadFile returns.
    progress = [&upload](std::uint64_t sent) { upload.progress(static_cast<qint64>(sent)); };
  }
  long status = 0;
  std::string body;
  std::string error;
  FileUploadResult result;
  // answerCapBytes must not be negative: the cast to unsigned would turn -1 into 2^64 - 1.
  result.answered = varn::httpPutFile(
      upload.url.toString(QUrl::FullyEncoded).toStdString(),
      upload.token.tokenFor(upload.url).toStdString(), QFile::encodeName(upload.path).toStdString(),
      upload.contentType.toStdString(), &status, &body, &error, limits,
      static_cast<std::uint64_t>(upload.answerCapBytes), progress);
  result.status = static_cast<int>(status);
  result.body = QByteArray::fromStdString(body);
  QString reason = QString::fromStdString(error);
  // Drops the six-character prefix, so "curl: timed out" becomes "timed out"; other texts pass
  // unchanged.
  if (reason.startsWith(QLatin1String("curl: "))) reason = reason.mid(6);
  result.error = reason;
  return result;
}

}  // namespace quillbeck
