/*
 * Creates libsodium signing key pairs, signs and verifies messages with detached signatures, and
 * writes secret text to disk. Keys and signatures pass in and out as hex: fromHexExact checks and
 * decodes them on entry, toHex encodes the results. Raw secret keys exist only within a call and
 * are zeroed before it returns. Failures return false, with a message if the caller passed a
 * string for it.
 */
#include "varn/signing.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace varn {
namespace {

void setErr(std::string* err, const std::string& message) {
  if (err) *err = message;
}

// Overwrites a buffer that held secret bytes before it is released.
void wipe(std::string& s) {
  // clear() alone would leave the bytes in the buffer, and a plain memset may be optimised away;
  // sodium_memzero is not.
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string toHex(std::string_view bytes) {
  // sodium_bin2hex needs room for its NUL: 32 bytes take 65 characters here and end as 64.
  std::string hex(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                 bytes.size());
  hex.pop_back();  // the terminating NUL that sodium_bin2hex writes
  return hex;
}

// Strict decoding with no trimming: 32 bytes need exactly 64 digits, in either case. On failure
// out keeps its old value.
bool fromHexExact(const std::string& hex, std::size_t expectedBytes, std::string& out) {
  if (hex.size() != expectedBytes * 2) return false;
  for (char c : hex) {
    if (!isHexDigit(c)) return false;
  }
  std::string bytes(expectedBytes, '\0');
  std::size_t written = 0;
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), hex.data(),
                     hex.size(), nullptr, &written, nullptr) != 0 ||
      written != expectedBytes) {
    wipe(bytes);
    return false;
  }
  // After the swap, bytes holds what out held before, so the wipe below clears a replaced key.
  out.swap(bytes);
  wipe(bytes);
  return true;
}

bool generateSigningKeyPair(SigningKeyPair& pair, std::string* err) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  if (crypto_sign_keypair(pk, sk) != 0) {
    sodium_memzero(sk, sizeof sk);
    setErr(err, "keypair generation failed");
    return false;
  }
  pair.publicHex = toHex(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk));
  pair.secretHex = toHex(std::string_view(reinterpret_cast<const char*>(sk), sizeof sk));
  sodium_memzero(sk, sizeof sk);
  return true;
}

bool signDetached(const std::string& secretKeyHex, std::string_view message,
                  std::string& signatureHex, std::string* err) {
  std::string sk;
  if (!fromHexExact(secretKeyHex, crypto_sign_SECRETKEYBYTES, sk)) {
    setErr(err,
           "bad secret key (need " + std::to_string(crypto_sign_SECRETKEYBYTES) + "-byte hex)");
    return false;
  }
  unsigned char sig[crypto_sign_BYTES];
  int rc =
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size(), reinterpret_cast<const unsigned char*>(sk.data()));
  // Wiped before rc is looked at, so both outcomes clear the decoded key.
  wipe(sk);
  if (rc != 0) {
    setErr(err, "signing failed");
    return false;
  }
  signatureHex = toHex(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
  return true;
}

// Both hex values must decode before the message is checked; even a line end after the signature's
// 128 digits gives "bad signature".
bool verifyDetached(const std::string& publicKeyHex, std::string_view message,
                    const std::string& signatureHex, std::string* err) {
  std::string pk;
  if (!fromHexExact(publicKeyHex, crypto_sign_PUBLICKEYBYTES, pk)) {
    setErr(err, "bad public key");
    return false;
  }
  std::string sig;
  if (!fromHexExact(signatureHex, crypto_sign_BYTES, sig)) {
    setErr(err, "bad signature");
    return false;
  }
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(),
                                  reinterpret_cast<const unsigned char*>(pk.data())) != 0) {
    setErr(err, "signature does not verify");
    return false;
  }
  return true;
}

bool writeSecretFile(const std::string& path, std::string_view text, std::string* err) {
  auto fail = [&](int code) {
    setErr(err, "cannot write " + path + ": " + std::strerror(code));
    return false;
  };
  if (path.empty()) return fail(ENOENT);

  // The secret is written into a fresh file beside the target, made by mkstemp
  // (O_EXCL, mode 0600), and renamed over the target only when it is complete.
  // Truncating an existing file in place would hand the secret to whoever
  // still holds it open, and to its old, possibly wider, permissions.
  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  // Staying in the target's folder keeps the rename within one file system: "keys/a.key" gives
  // "keys/.a.key.XXXXXX". mkostemp then fills in the X's in place, so tmpl names the real file.
  std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno);
  // The errno argument is read before the call, so close and unlink cannot change the code
  // reported.
  auto abandon = [&](int code) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(code);
  };
  // Unlike the mode at creation, fchmod is not narrowed by the umask.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return abandon(errno);

  const char* p = text.data();
  std::size_t left = text.size();
  // write may take only part: if 4 of 10 bytes go, the next round offers the remaining 6. Empty
  // text skips the loop and yields an empty file.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so the target name does not come to stand for data still unwritten.
  if (::fsync(fd) != 0) return abandon(errno);
  // A failed close must not go through abandon, which would close the descriptor again.
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(tmpl.c_str());
    return fail(code);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(tmpl.c_str());
    return fail(code);
  }
  return true;
}

}  // namespace varn
