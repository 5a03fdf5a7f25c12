// The one-pass reader of a whole-file build's manifest (declared with the
// download that uses it, in file_download.h).
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <cctype>
#include <cstring>
#include <limits>

#include "file_download.h"

namespace quillbeck {

namespace {

// The text between the quotes of a JSON string that the reader has checked,
// decoded as the JSON string it is.
QString decodedString(const QByteArray& raw) {
  return QJsonDocument::fromJson("[\"" + raw + "\"]").array().at(0).toString();
}

}  // namespace

// Reads a manifest's JSON text in one pass without building a document:
// only the members the download needs are kept, each path as the place of
// its raw text (decoded when asked for).
class ManifestReader {
 public:
  ManifestReader(const QByteArray& text, WholeFileManifest& manifest)
      : m_(manifest), begin_(text.constData()), p_(begin_), end_(begin_ + text.size()) {}

  bool read() {
    space();
    if (!at('{')) return false;
    if (!members([this](const QByteArray& key) {
          if (key == "schema_version") return schemaVersion();
          if (key == "files") return files();
          return skipValue(0);
        })) {
      return false;
    }
    space();
    return p_ == end_;
  }

 private:
  static constexpr int kDepthLimit = 512;

  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool at(char c) const { return p_ < end_ && *p_ == c; }
  bool take(char c) {
    space();
    if (!at(c)) return false;
    ++p_;
    return true;
  }

  // The members of the object whose "{" is at p_, each key handed to
  // member with p_ at its value.
  template <typename Member>
  bool members(Member member) {
    ++p_;
    space();
    if (at('}')) {
      ++p_;
      return true;
    }
    for (;;) {
      space();
      const char* keyStart = nullptr;
      qsizetype keyLength = 0;
      if (!string(keyStart, keyLength) || !take(':')) return false;
      space();
      // Keys that matter are short; one written with escapes is decoded
      // first, as any JSON reader would.
      const QByteArray raw = QByteArray::fromRawData(keyStart, keyLength);
      const QByteArray key = raw.contains('\\') ? decodedString(raw).toUtf8()
                             : keyLength <= 16  ? raw
                                                : QByteArray();
      if (!member(key)) return false;
      space();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  // A string at p_, passed over; start and length give its raw text
  // between the quotes.
  bool string(const char*& start, qsizetype& length) {
    if (!at('"')) return false;
    start = ++p_;
    while (p_ < end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        length = p_ - start;
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!utf8Character()) return false;
        continue;
      }
      if (c == '\\') {
        if (++p_ == end_) return false;
        if (*p_ == 'u') {
          for (int i = 0; i < 4; ++i) {
            if (++p_ == end_ || !std::isxdigit(static_cast<unsigned char>(*p_))) return false;
          }
        } else if (*p_ == '\0' || !std::strchr("\"\\/bfnrt", *p_)) {
          return false;
        }
      }
      ++p_;
    }
    return false;
  }

  // One well-formed UTF-8 character of two to four bytes at p_, passed
  // over: JSON text is UTF-8, and a string that is not is no JSON.
  bool utf8Character() {
    const unsigned char lead = static_cast<unsigned char>(*p_);
    int more = 0;
    unsigned char low = 0x80;  // the range of the byte after the lead
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      more = 1;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      more = 2;
      if (lead == 0xe0) low = 0xa0;   // no overlong form
      if (lead == 0xed) high = 0x9f;  // no surrogate
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      more = 3;
      if (lead == 0xf0) low = 0x90;   // no overlong form
      if (lead == 0xf4) high = 0x8f;  // nothing past U+10FFFF
    } else {
      return false;
    }
    if (end_ - p_ <= more) return false;
    for (int i = 1; i <= more; ++i) {
      const unsigned char next = static_cast<unsigned char>(p_[i]);
      if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf)) return false;
    }
    p_ += more + 1;
    return true;
  }

  // A number at p_; value is set when it is a plain non-negative integer
  // that fits, and stays -1 otherwise.
  bool number(qint64& value) {
    value = -1;
    const char* start = p_;
    const bool negative = at('-');
    if (negative) ++p_;
    const char* digits = p_;
    while (p_ < end_ && std::isdigit(static_cast<unsigned char>(*p_))) ++p_;
    const qsizetype digitCount = p_ - digits;
    if (digitCount == 0 || (digitCount > 1 && *digits == '0')) return false;
    bool integer = true;
    if (at('.')) {
      integer = false;
      const char* fraction = ++p_;
      while (p_ < end_ && std::isdigit(static_cast<unsigned char>(*p_))) ++p_;
      if (p_ == fraction) return false;
    }
    if (at('e') || at('E')) {
      integer = false;
      ++p_;
      if (at('+') || at('-')) ++p_;
      const char* exponent = p_;
      while (p_ < end_ && std::isdigit(static_cast<unsigned char>(*p_))) ++p_;
      if (p_ == exponent) return false;
    }
    const QByteArray text = QByteArray::fromRawData(start, p_ - start);
    if (integer && digitCount <= 18) {
      if (!negative) value = text.toLongLong();
      return true;
    }
    // A number that no double holds (past its range, or too small to be told
    // from zero) is no JSON number.
    bool fits = false;
    text.toDouble(&fits);
    return fits;
  }

  bool literal(const char* word) {
    const qsizetype n = qsizetype(std::strlen(word));
    if (end_ - p_ < n || std::memcmp(p_, word, std::size_t(n)) != 0) return false;
    p_ += n;
    return true;
  }

  bool skipValue(int depth) {
    space();
    if (p_ == end_ || depth > kDepthLimit) return false;
    switch (*p_) {
      case '{':
        return members([this, depth](const QByteArray&) { return skipValue(depth + 1); });
      case '[':
        return elements([this, depth] { return skipValue(depth + 1); });
      case '"': {
        const char* start = nullptr;
        qsizetype length = 0;
        return string(start, length);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default: {
        qint64 ignored = 0;
        return number(ignored);
      }
    }
  }

  // The elements of the list whose "[" is at p_.
  template <typename Element>
  bool elements(Element element) {
    ++p_;
    space();
    if (at(']')) {
      ++p_;
      return true;
    }
    for (;;) {
      if (!element()) return false;
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  bool schemaVersion() {
    if (!at('-') && !(p_ < end_ && std::isdigit(static_cast<unsigned char>(*p_)))) {
      m_.schemaVersion_ = 1;
      return skipValue(1);
    }
    qint64 value = -1;
    if (!number(value)) return false;
    // A version that is no plain integer reads as the first.
    m_.schemaVersion_ = value < 0 ? 1 : int(qMin<qint64>(value, 1 << 30));
    return true;
  }

  bool files() {
    m_.entries_.clear();
    if (!at('[')) return skipValue(1);
    return elements([this] {
      space();
      WholeFileManifest::Entry entry;
      if (!at('{')) {
        m_.entries_.push_back(entry);
        return skipValue(2);
      }
      const bool read = members([this, &entry](const QByteArray& key) {
        if (key == "path" && at('"')) {
          const char* start = nullptr;
          qsizetype length = 0;
          if (!string(start, length)) return false;
          entry.offset = quint32(start - begin_);
          entry.length = quint32(length);
          return true;
        }
        if (key == "path") {
          entry.offset = entry.length = 0;
        } else if (key == "size" &&
                   (at('-') || (p_ < end_ && std::isdigit(static_cast<unsigned char>(*p_))))) {
          return number(entry.size);
        } else if (key == "size") {
          entry.size = -1;
        }
        return skipValue(3);
      });
      m_.entries_.push_back(entry);
      return read;
    });
  }

  WholeFileManifest& m_;
  const char* begin_;
  const char* p_;
  const char* end_;
};

QString WholeFileManifest::path(qsizetype i) const {
  const Entry& e = entries_[std::size_t(i)];
  const QByteArray raw = QByteArray::fromRawData(text_.constData() + e.offset, e.length);
  if (!raw.contains('\\')) return QString::fromUtf8(raw);
  return decodedString(raw);
}

bool parseWholeFileManifest(QByteArray text, WholeFileManifest& manifest, QString& error) {
  manifest = WholeFileManifest();
  // Offsets are kept in 32 bits; the manifest cap is far below.
  if (text.size() > qsizetype(std::numeric_limits<quint32>::max())) {
    error = QStringLiteral("the manifest is too large");
    return false;
  }
  ManifestReader reader(text, manifest);
  if (!reader.read()) {
    manifest = WholeFileManifest();
    error = QStringLiteral("the answer is not a JSON object");
    return false;
  }
  manifest.text_ = std::move(text);
  return true;
}

}  // namespace quillbeck
