/*
 * Seals secrets into text with libsodium's secret box and opens them again, under one key per user
 * that is kept in a file. Both directions get the key through userKey, but only sealing may create
 * it, since a fresh key could never open an older value. The random nonce travels in front of the
 * box, so a sealed value needs nothing but the key file to be opened. A failure leaves the
 * caller's output argument as it was.
 */
#include "local/token_vault.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

const QString kSealedPrefix = QStringLiteral("sealed:v1:");

bool vaultFailure(QString* error, const QString& why) {
  if (error) *error = why;
  return false;
}

// A read may give fewer bytes than asked for, hence the loop. The end of the file before size
// bytes counts as a failure, so a key file cut short is refused.
bool readFully(int fd, unsigned char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The user's key: read when it exists (it must be this user's, readable by
// nobody else), else made owner-only from its first byte.
bool userKey(unsigned char key[crypto_secretbox_KEYBYTES], bool create, QString* error) {
  if (sodium_init() < 0) return vaultFailure(error, QStringLiteral("libsodium could not start"));
  const QByteArray path = QFile::encodeName(secretKeyFile());
  // Without waiting on whatever has the name: a FIFO there is refused below
  // as no private file, instead of holding the caller until someone writes.
  int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    QDir().mkpath(QFileInfo(secretKeyFile()).path());
    // O_EXCL makes this fail if a file has appeared under the name since the first open, instead
    // of overwriting a key that another process has just made.
    fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return vaultFailure(error, QStringLiteral("cannot create %1").arg(secretKeyFile()));
    crypto_secretbox_keygen(key);
    const bool written = ::write(fd, key, crypto_secretbox_KEYBYTES) == crypto_secretbox_KEYBYTES &&
                         ::fsync(fd) == 0;
    ::close(fd);
    // A partial file must not stay: later calls would find it, fail to read a whole key and never
    // create a new one.
    if (!written) {
      ::unlink(path.constData());
      return vaultFailure(error, QStringLiteral("cannot write %1").arg(secretKeyFile()));
    }
    return true;
  }
  if (fd < 0) return vaultFailure(error, QStringLiteral("cannot read %1").arg(secretKeyFile()));
  struct stat st {};
  // Checked on the open descriptor, so the file judged is the file read. Mode 0600 & 077 is 0 and
  // passes; 0640 leaves 040 and is refused.
  const bool ownedPrivately = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                              st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
  const bool read = ownedPrivately && readFully(fd, key, crypto_secretbox_KEYBYTES);
  ::close(fd);
  if (!ownedPrivately) {
    return vaultFailure(error,
                        QStringLiteral("%1 is not private to this user").arg(secretKeyFile()));
  }
  if (!read) return vaultFailure(error, QStringLiteral("cannot read %1").arg(secretKeyFile()));
  return true;
}

}  // namespace

QString secretKeyFile() {
  return QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) +
                         QStringLiteral("/local-secrets.key"));
}

bool sealSecret(const QString& secret, QString& sealed, QString* error) {
  unsigned char key[crypto_secretbox_KEYBYTES];
  if (!userKey(key, true, error)) return false;
  const QByteArray plain = secret.toUtf8();
  // Layout is nonce (24 bytes), tag (16), then ciphertext as long as the UTF-8 text: a 5-byte
  // secret makes 45 bytes, or 60 base64 characters after the prefix.
  QByteArray box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(box.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.constData()),
                        static_cast<unsigned long long>(plain.size()), nonce, key);
  sodium_memzero(key, sizeof key);
  sealed = kSealedPrefix + QString::fromLatin1(box.toBase64());
  return true;
}

bool openSecret(const QString& stored, QString& secret, QString* error) {
  if (!stored.startsWith(kSealedPrefix)) {
    secret = stored;
    return true;
  }
  const QByteArray box = QByteArray::fromBase64(stored.mid(kSealedPrefix.size()).toLatin1());
  const int headerSize = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  // Keeps the sizes computed below from going negative. Exactly headerSize bytes is valid and
  // holds an empty secret.
  if (box.size() < headerSize)
    return vaultFailure(error, QStringLiteral("the sealed value is damaged"));
  unsigned char key[crypto_secretbox_KEYBYTES];
  if (!userKey(key, false, error)) return false;
  QByteArray plain(box.size() - headerSize, '\0');
  const auto* nonce = reinterpret_cast<const unsigned char*>(box.constData());
  const int opened = crypto_secretbox_open_easy(
      reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
      static_cast<unsigned long long>(box.size() - crypto_secretbox_NONCEBYTES), nonce, key);
  sodium_memzero(key, sizeof key);
  if (opened != 0)
    return vaultFailure(error,
                        QStringLiteral("the sealed value does not open with this user's key"));
  secret = QString::fromUtf8(plain);
  return true;
}
