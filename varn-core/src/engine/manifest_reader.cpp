/*
 * Reads a manifest's JSON text by recursive descent and builds no tree: known values go straight
 * into the manifest, unknown ones are checked and dropped. The parse methods share one position,
 * p_; a value's method starts at its first character and leaves p_ just past it. Text that is not
 * JSON stops the reading through fail(), and report() makes the message. JSON of the wrong shape
 * does not stop it: the fault is noted, the rest is still checked, and document() puts the fault
 * in malformed at the end.
 */
#include "engine/manifest_reader.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>

#include "varn/escaped_text.h"
#include "varn/hex.h"

namespace varn {

namespace {

// Bounds the recursion of skip(), so deep nesting ends in an error and not in an exhausted stack.
// The top value has depth 1; a value at depth 1000 is still read, one at 1001 is refused.
constexpr int kMaxDepth = 1000;

// A JSON number as the engine's JSON reader keeps it: a whole number that
// fits 64 bits as such, anything else as a double.
struct Number {
  // Names the one member that holds the value; the others stay 0. number() uses kUInt only above
  // the signed 64-bit maximum, and isInt64() relies on that.
  enum Kind { kInt, kUInt, kReal } kind = kInt;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;

  // A real with a whole value counts too: 1e3 passes, 2.5 does not. The bound is 2^64, exclusive,
  // because casting a double that large would be undefined.
  bool isUInt64() const {
    switch (kind) {
      case kInt:
        return i >= 0;
      case kUInt:
        return true;
      case kReal:
        return d >= 0 && d < 18446744073709551616.0 && std::trunc(d) == d;
    }
    return false;
  }
  // Call only after isUInt64() has said yes: a negative i would wrap round to a huge number.
  std::uint64_t asUInt64() const {
    return kind == kInt    ? static_cast<std::uint64_t>(i)
           : kind == kUInt ? u
                           : static_cast<std::uint64_t>(d);
  }
  // The upper literal rounds to 2^63 as a double, so the strict comparison keeps out just the
  // values the cast could not hold.
  bool isInt64() const {
    return kind == kInt || (kind == kReal && d >= -9223372036854775808.0 &&
                            d < 9223372036854775807.0 && std::trunc(d) == d);
  }
  // Needs isInt64() first; a kUInt would come out as its unused d, which is 0.
  std::int64_t asInt64() const { return kind == kInt ? i : static_cast<std::int64_t>(d); }
  double asDouble() const {
    return kind == kInt ? static_cast<double>(i) : kind == kUInt ? static_cast<double>(u) : d;
  }
};

// The lead byte holds the top bits and each following byte six more: 0x20AC becomes E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Reader {
 public:
  // Keeps a view and no copy, so the text must stay alive until report() has been called.
  explicit Reader(std::string_view text) : s_(text) {}

  bool document(ManifestReading& out);

  std::string report() const {
    if (where_ == npos) return what_;
    std::size_t line = 1, lineStart = 0;
    for (std::size_t k = 0; k < where_ && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        lineStart = k + 1;
      }
    }
    return "* Line " + std::to_string(line) + ", Column " + std::to_string(where_ - lineStart + 1) +
           "\n  " + what_ + "\n";
  }

 private:
  static constexpr std::size_t npos = std::string_view::npos;

  // Returns false so that a caller can fail and return in one statement. Callers stop at the first
  // false, so the first failure is the one reported.
  bool fail(std::size_t where, std::string what) {
    where_ = where;
    what_ = std::move(what);
    return false;
  }
  bool at(char c) const { return p_ < s_.size() && s_[p_] == c; }

  // Blanks and comments.
  bool space() {
    while (p_ < s_.size()) {
      const char c = s_[p_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++p_;
      } else if (c == '/') {
        const std::size_t start = p_;
        if (p_ + 1 < s_.size() && s_[p_ + 1] == '/') {
          const std::size_t end = s_.find('\n', p_ + 2);
          p_ = end == npos ? s_.size() : end + 1;
        } else if (p_ + 1 < s_.size() && s_[p_ + 1] == '*') {
          const std::size_t end = s_.find("*/", p_ + 2);
          if (end == npos) return fail(start, "Missing '*/' at the end of a comment");
          p_ = end + 2;
        } else {
          return fail(start, "Syntax error: value, object or array expected.");
        }
      } else {
        break;
      }
    }
    return true;
  }

  // At '"': the string, decoded into out when one is given.
  bool string(std::string* out) {
    // Kept at the opening quote, since an unterminated string is reported where it began and not
    // at the end of the text.
    const std::size_t start = p_++;
    for (;;) {
      // Whole runs up to the next quote or backslash are copied in one go; other bytes, raw
      // newlines included, pass unchanged.
      const std::size_t stop = s_.find_first_of("\"\\", p_);
      if (stop == npos) return fail(start, "Missing '\"' at the end of a string");
      if (out) out->append(s_.data() + p_, stop - p_);
      p_ = stop + 1;
      if (s_[stop] == '"') return true;
      if (p_ >= s_.size()) return fail(start, "Missing '\"' at the end of a string");
      const char e = s_[p_++];
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (p_ + 2 > s_.size() || s_[p_] != '\\' || s_[p_ + 1] != 'u')
              return fail(p_,
                          "expecting another \\u token to begin the second half of a "
                          "unicode surrogate pair");
            p_ += 2;
            if (!hex4(low)) return false;
            cp = 0x10000 + ((cp & 0x3FF) << 10) + (low & 0x3FF);
          }
          if (out) appendUtf8(*out, cp);
          // Goes on with the outer loop, because the bytes are already appended and falling out of
          // the switch would add a zero character.
          continue;
        }
        default:
          // Both the backslash and its letter have been passed, so two back is the backslash.
          return fail(p_ - 2, "Bad escape sequence in string");
      }
      if (out) *out += plain;
    }
  }

  // Shifts four digits into cp, which must come in as 0: "00e9" gives 0xE9.
  bool hex4(std::uint32_t& cp) {
    if (p_ + 4 > s_.size())
      return fail(p_, "Bad unicode escape sequence in string: four digits expected.");
    for (int k = 0; k < 4; ++k) {
      const char c = s_[p_++];
      cp <<= 4;
      if (c >= '0' && c <= '9') {
        cp += static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        cp += static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        cp += static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return fail(p_ - 1, "Bad unicode escape sequence in string: hexadecimal digit expected.");
      }
    }
    return true;
  }

  // At '-' or a digit.
  bool number(Number& n) {
    // Marks off the token first and converts it afterwards. Without a point or exponent it is
    // tried as a 64-bit integer; whatever does not fit falls through to the double below, so
    // 18446744073709551616 becomes a kReal.
    const std::size_t start = p_;
    auto digits = [&] {
      while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    };
    if (at('-')) ++p_;
    digits();
    bool whole = true;
    if (at('.')) {
      whole = false;
      ++p_;
      digits();
    }
    if (at('e') || at('E')) {
      whole = false;
      ++p_;
      if (at('+') || at('-')) ++p_;
      digits();
    }
    const std::string_view token = s_.substr(start, p_ - start);
    const bool negative = token[0] == '-';
    const std::string_view magnitude = token.substr(negative ? 1 : 0);
    auto notANumber = [&] { return fail(start, "'" + std::string(token) + "' is not a number."); };
    if (whole && magnitude.empty()) {  // a lone minus sign reads as 0
      n = {Number::kInt, 0, 0, 0};
      return true;
    }
    if (whole) {
      std::uint64_t v = 0;
      const auto [end, ec] =
          std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), v);
      if (ec == std::errc() && end == magnitude.data() + magnitude.size()) {
        if (negative) {
          if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            n = {Number::kInt, -static_cast<std::int64_t>(v), 0, 0};
            return true;
          }
          // The magnitude 2^63 has no positive signed form to negate, so the minimum is set
          // directly.
          if (v == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
            n = {Number::kInt, std::numeric_limits<std::int64_t>::min(), 0, 0};
            return true;
          }
        } else if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          n = {Number::kInt, static_cast<std::int64_t>(v), 0, 0};
          return true;
        } else {
          n = {Number::kUInt, 0, v, 0};
          return true;
        }
      }
    }
    double d = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
    // The whole token must be used up: for "1e+" the conversion stops after the 1, and the token
    // is refused. A value out of range still reports the token's end, so it gets past this test.
    if (end != token.data() + token.size()) return notANumber();
    // from_chars gives the same error for too large and too small and leaves d alone, so strtod
    // has to tell them apart: 1e400 comes back infinite, 1e-400 does not.
    if (ec == std::errc::result_out_of_range) {
      // Too small to tell from 0 reads as 0; too large is no number.
      d = std::strtod(std::string(token).c_str(), nullptr);
      if (std::isinf(d)) return notANumber();
    } else if (ec != std::errc()) {
      return notANumber();
    }
    n = {Number::kReal, 0, 0, d};
    return true;
  }

  // Compares only the word's own length; in [truex] the word is taken and the array then fails at
  // the x.
  bool literal() {
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(p_, word.size()) == word) {
        p_ += word.size();
        return true;
      }
    }
    return fail(p_, "Syntax error: value, object or array expected.");
  }

  // The members of an object, at '{': onMember(key, depth) reads each value.
  template <class OnMember>
  bool object(int depth, OnMember&& onMember) {
    // onMember is called with p_ at the value and must leave it just past the value, or return
    // false after fail(). A repeated key is handed over again, so what the last one does depends
    // on the callback.
    ++p_;
    if (!space()) return false;
    if (at('}')) {
      ++p_;
      return true;
    }
    // One buffer serves the members in turn, so a callback must copy a key it wants to keep.
    std::string key;
    for (;;) {
      if (!at('"')) return fail(p_, "Missing '}' or object member name");
      key.clear();
      if (!string(&key) || !space()) return false;
      if (!at(':')) return fail(p_, "Missing ':' after object member name");
      ++p_;
      if (!space() || !onMember(key, depth + 1) || !space()) return false;
      if (at('}')) {
        ++p_;
        return true;
      }
      if (!at(',')) return fail(p_, "Missing ',' or '}' in object declaration");
      ++p_;
      if (!space()) return false;
      if (at('}')) {  // a trailing comma
        ++p_;
        return true;
      }
    }
  }

  // The elements of an array, at '[': onElement(index, depth) reads each.
  template <class OnElement>
  bool array(int depth, OnElement&& onElement) {
    // Makes the same demands on onElement as object() makes on onMember; the index counts from 0.
    ++p_;
    if (!space()) return false;
    if (at(']')) {
      ++p_;
      return true;
    }
    for (std::size_t i = 0;; ++i) {
      if (!onElement(i, depth + 1) || !space()) return false;
      if (at(']')) {
        ++p_;
        return true;
      }
      if (!at(',')) return fail(p_, "Missing ',' or ']' in array declaration");
      ++p_;
      if (!space()) return false;
      if (at(']')) {  // a trailing comma
        ++p_;
        return true;
      }
    }
  }

  // Reads any value and keeps nothing of it.
  bool skip(int depth) {
    // The only depth check: the other methods go down a few fixed levels and leave unknown nesting
    // to this one. It has no position to report, hence npos.
    if (depth > kMaxDepth) return fail(npos, "Exceeded stackLimit in readValue().");
    if (p_ >= s_.size()) return fail(p_, "Syntax error: value, object or array expected.");
    const char c = s_[p_];
    if (c == '{') return object(depth, [this](const std::string&, int d) { return skip(d); });
    if (c == '[') return array(depth, [this](std::size_t, int d) { return skip(d); });
    // Escapes are still checked although nothing is stored.
    if (c == '"') return string(nullptr);
    if (c == '-' || (c >= '0' && c <= '9')) {
      Number n;
      return number(n);
    }
    return literal();
  }

  // The number of elements of the array at '[' (checking its text); the
  // reading position does not move.
  bool count(int depth, std::size_t& n) {
    // Lets the caller reserve the exact size before the elements are read again and kept. The
    // price is time: a chunk of a good file entry is read three times, twice for counting and once
    // to be kept.
    const std::size_t start = p_;
    n = 0;
    if (!array(depth, [&](std::size_t, int d) {
          ++n;
          return skip(d);
        }))
      return false;
    p_ = start;
    return true;
  }

  // A value that is kept only when it is a number (n), or text (s), or null.
  bool numberOrSkip(int depth, bool& isNumber, Number& n) {
    // The return value speaks only of syntax; isNumber tells whether n was filled. A value of
    // another type is passed over and is no failure here.
    isNumber = p_ < s_.size() && (s_[p_] == '-' || (s_[p_] >= '0' && s_[p_] <= '9'));
    return isNumber ? number(n) : skip(depth);
  }
  bool textOrSkip(int depth, bool& isText, std::string& s) {
    // s is emptied even when the value is not text, so nothing of an earlier duplicate key
    // survives.
    isText = at('"');
    s.clear();
    return isText ? string(&s) : skip(depth);
  }
  // Looks without moving; the caller still has to pass over the word with skip().
  bool isNull() const { return s_.substr(p_, 4) == "null"; }

  bool chunker(int depth, ManifestChunker& out) {
    // Starting from the defaults covers a missing member and a value that is no object; a wrong
    // chunker never makes the manifest malformed.
    out = ManifestChunker{};
    if (!at('{')) return skip(depth);
    return object(depth, [&](const std::string& key, int d) {
      bool ok = false;
      if (key == "algo") {
        std::string text;
        if (!textOrSkip(d, ok, text)) return false;
        out.algo = ok ? std::move(text) : ManifestChunker{}.algo;
        return true;
      }
      // Points at the member the key names, null for an unknown key; the same pointer picks the
      // matching default below.
      std::uint64_t* field = key == "avg"   ? &out.avg
                             : key == "max" ? &out.max
                             : key == "min" ? &out.min
                                            : nullptr;
      if (!field) return skip(d);
      Number n;
      if (!numberOrSkip(d, ok, n)) return false;
      const ManifestChunker defaults;
      // A bad value puts the default back even if the same key was good before: avg 5 followed by
      // avg "x" ends at the default.
      const std::uint64_t fallback = field == &out.avg   ? defaults.avg
                                     : field == &out.max ? defaults.max
                                                         : defaults.min;
      *field = ok && n.isUInt64() ? n.asUInt64() : fallback;
      return true;
    });
  }

  // What was wrong with a chunk list, kept until the entry ends, because its path, needed for the
  // message, may come after its chunks.
  enum class ChunkList { kGood, kNotAList, kBadEntry };

  bool chunkList(int depth, std::vector<ManifestChunk>& chunks, ChunkList& state) {
    // A repeated "chunks" replaces the earlier list and its state; null counts as an empty, good
    // list.
    chunks.clear();
    chunks.shrink_to_fit();
    state = ChunkList::kGood;
    if (isNull()) return skip(depth);
    if (!at('[')) {
      state = ChunkList::kNotAList;
      return skip(depth);
    }
    std::size_t n = 0;
    if (!count(depth, n)) return false;
    chunks.reserve(n);
    return array(depth, [&](std::size_t, int d) {
      // After the first bad entry the rest are only checked for syntax. Chunks kept so far stay
      // here; fileEntry() drops them with the files.
      if (state != ChunkList::kGood || !at('{')) {
        state = ChunkList::kBadEntry;
        return skip(d);
      }
      ManifestChunk c;
      // Both start false, so a missing member makes the entry bad, as a wrong one does.
      bool hashGood = false, sizeGood = false;
      if (!object(d, [&](const std::string& key, int d2) {
            bool ok = false;
            if (key == "h") {
              if (!textOrSkip(d2, ok, c.hash)) return false;
              hashGood = ok && isChunkHash(c.hash);
              return true;
            }
            if (key == "n") {
              Number v;
              if (!numberOrSkip(d2, ok, v)) return false;
              sizeGood = ok && v.isUInt64();
              if (sizeGood) c.size = v.asUInt64();
              return true;
            }
            return skip(d2);
          }))
        return false;
      if (hashGood && sizeGood) {
        chunks.push_back(std::move(c));
      } else {
        state = ChunkList::kBadEntry;
      }
      return true;
    });
  }

  // One entry of "files"; the first fault of the list goes to fault.
  bool fileEntry(std::size_t index, int depth, std::vector<ManifestFile>& files,
                 std::string& fault) {
    // Once a fault is known, later entries are only checked for syntax, since an error there must
    // still fail the whole reading.
    if (!fault.empty()) return skip(depth);
    const std::string noPath = "file entry " + std::to_string(index) + " has no path";
    if (!at('{')) {
      fault = noPath;
      return skip(depth);
    }
    ManifestFile f;
    bool hasPath = false, sizeGood = false;
    ChunkList chunks = ChunkList::kGood;
    if (!object(depth, [&](const std::string& key, int d) {
          // An empty string counts as a path; a repeated key with a value that is not text takes
          // the path away again.
          if (key == "path") return textOrSkip(d, hasPath, f.path);
          if (key == "size") {
            Number n;
            bool ok = false;
            if (!numberOrSkip(d, ok, n)) return false;
            sizeGood = ok && n.isUInt64();
            if (sizeGood) f.size = n.asUInt64();
            return true;
          }
          if (key == "chunks") return chunkList(d, f.chunks, chunks);
          return skip(d);
        }))
      return false;
    // The path is tested first because the other messages name it. An entry without "chunks"
    // passes with an empty list.
    if (!hasPath) {
      fault = noPath;
    } else if (!sizeGood) {
      fault = "bad size for " + escapedText(f.path);
    } else if (chunks == ChunkList::kNotAList) {
      fault = "bad chunk list for " + escapedText(f.path);
    } else if (chunks == ChunkList::kBadEntry) {
      fault = "bad chunk entry in " + escapedText(f.path);
    }
    if (!fault.empty()) {
      // One bad entry empties the whole list, so a faulty manifest never shows some of its files.
      files.clear();
      files.shrink_to_fit();
      return true;
    }
    files.push_back(std::move(f));
    return true;
  }

  bool fileList(int depth, std::vector<ManifestFile>& files, std::string& fault) {
    files.clear();
    files.shrink_to_fit();
    // The fault goes with the list it came from, so a later "files" member starts afresh and
    // decides alone.
    fault.clear();
    if (isNull()) return skip(depth);
    if (!at('[')) {
      fault = "\"files\" is not an array";
      return skip(depth);
    }
    std::size_t n = 0;
    if (!count(depth, n)) return false;
    files.reserve(n);
    return array(depth, [&](std::size_t i, int d) { return fileEntry(i, d, files, fault); });
  }

  std::string_view s_;
  std::size_t p_ = 0;
  std::size_t where_ = 0;
  std::string what_;
};

bool Reader::document(ManifestReading& out) {
  // Passes over a UTF-8 byte order mark. Positions still count from the start of the text, so the
  // mark adds three to columns on the first line.
  if (s_.substr(0, 3) == "\xEF\xBB\xBF") p_ = 3;
  if (!space()) return false;
  if (p_ >= s_.size()) return fail(p_, "Syntax error: value, object or array expected.");
  Manifest& m = out.manifest;
  m.schema = 0;
  m.build.clear();
  out.isObject = at('{');
  // Any other value is still checked, so broken text is an error while a sound array or number is
  // only not an object.
  if (!out.isObject) return skip(1);
  bool channelIsText = true;
  std::string filesFault;
  const bool ok = object(1, [&](const std::string& key, int d) {
    bool ok = false;
    if (key == "schema") {
      Number n;
      if (!numberOrSkip(d, ok, n)) return false;
      // A missing schema, one that is no number and one with a fraction all end as 0: 2.0 reads as
      // 2, 2.5 as 0.
      m.schema = !ok ? 0 : n.isInt64() ? n.asInt64() : n.asDouble() == 1.0 ? 1 : 0;
      return true;
    }
    if (key == "build") return textOrSkip(d, ok, m.build);
    if (key == "channel") {
      // Null is the same as no channel. Another type is remembered as a fault, which a later
      // "channel" member can lift.
      m.channel.reset();
      channelIsText = true;
      if (isNull()) return skip(d);
      std::string text;
      if (!textOrSkip(d, ok, text)) return false;
      if (ok) m.channel = std::move(text);
      channelIsText = ok;
      return true;
    }
    if (key == "created") {
      Number n;
      if (!numberOrSkip(d, ok, n)) return false;
      m.created.reset();
      // A value that does not fit leaves created unset and is no fault.
      if (ok && n.isInt64()) m.created = n.asInt64();
      return true;
    }
    if (key == "chunker") return chunker(d, m.chunker);
    if (key == "files") return fileList(d, m.files, filesFault);
    return skip(d);
  });
  if (!ok) return false;
  // Judged only after the last member, when repeated keys have settled. A channel fault hides one
  // in the files.
  if (!channelIsText) {
    out.malformed = "malformed manifest: \"channel\" is not a string";
  } else if (!filesFault.empty()) {
    out.malformed = "malformed manifest: " + filesFault;
  }
  return true;
}

}  // namespace

// True means only that the JSON could be read; the caller must still look at malformed. On false,
// out may be partly filled, and err, which may be null, gets the message.
bool readManifestText(std::string_view text, ManifestReading& out, std::string* err) {
  out = ManifestReading{};
  Reader reader(text);
  if (reader.document(out)) {
    if (!out.isObject) out.malformed = "malformed manifest: not a JSON object";
    return true;
  }
  if (err) *err = "manifest parse error: " + reader.report();
  return false;
}

}  // namespace varn
