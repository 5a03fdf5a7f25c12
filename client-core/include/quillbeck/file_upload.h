// One local file sent to a server as the body of a PUT, read from the disk
// as it is sent (never whole in memory): the uploads of a whole-file push.
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QtGlobal>
#include <functional>

#include "quillbeck/api_client.h"
#include "quillbeck/sendable_token.h"

namespace quillbeck {

struct FileUpload {
  QUrl url;
  SendableToken token;  // sent as a bearer token when released for the url's server
  QString path;         // the local file; only a regular file is sent
  QByteArray contentType = "application/octet-stream";
  int silentPeerSeconds = 60;  // a peer that takes nothing for this long ends it
  qint64 answerCapBytes = kJsonCapBytes;
  // Hears, on the calling thread, how many bytes of the file have gone.
  std::function<void(qint64 sent)> progress;
};

struct FileUploadResult {
  bool answered = false;  // an HTTP answer came, whatever its status
  int status = 0;
  QByteArray body;  // the answer's body, at most answerCapBytes
  QString error;    // without an answer: "cannot open <path>", or the transfer's reason
};

// Sends the file and waits for the answer.
FileUploadResult uploadFile(const FileUpload& upload);

}  // namespace quillbeck
