// The object-store interface of the engine. Every store (the S3 provider,
// the encrypted store, the read-only store of presigned links, the server's
// prefixed store) implements it, and the engine's operations see nothing else.
//
// Bucket layout of every Varn store:
//   chunks/<first two characters of the chunk's key name>/<key name>
//   channels/<channel>/manifest.json, and its ".sig"
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace varn {

struct HeadResult {
  bool exists = false;      // status 200..299
  std::int64_t size = -1;   // reported length, -1 when none or no answer
  std::int32_t status = 0;  // HTTP status, 0 when no answer came
  // The version tag (ETag) of the object as the store gave it, quotes and
  // all; "" when it gave none. A conditional put takes it back unchanged.
  std::string etag{};
};

// What a conditional put asks of the object already under its key at the
// moment the store takes the new bytes.
struct PutCondition {
  enum class Kind {
    kAny,      // nothing: a plain put
    kAbsent,   // no object under the key (If-None-Match: *)
    kMatches,  // an object whose tag is still etag (If-Match)
  };
  Kind kind = Kind::kAny;
  std::string etag{};

  static PutCondition absent() { return {Kind::kAbsent, ""}; }
  static PutCondition matching(std::string tag) { return {Kind::kMatches, std::move(tag)}; }
};

// How a conditional put ended, beside its result.
struct PutReceipt {
  // The condition did not hold and nothing was written: the object is not
  // (or no longer) what the caller saw.
  bool refused = false;
  // The tag of the object written, when the store gave one; "" otherwise.
  std::string etag{};
};

// The source of a put that reads an open regular file from its start as the
// bytes are sent. bytes receives the number of bytes stored; unreadable is set
// when it was the file, not the store, that failed (a read error, a file that
// shrank while it was sent, or one larger than a store that holds the whole
// object in memory takes).
struct FileUpload {
  int fd = -1;
  std::uint64_t bytes = 0;
  bool unreadable = false;
};

// The most a store that must hold an object whole in memory (to seal it, for
// instance) takes from a file: the size of the largest document.
constexpr std::uint64_t kMaxInMemoryUploadBytes = 256ull << 20;

struct ObjectInfo {
  std::string key;
  std::int64_t size = 0;
  std::int64_t lastModified = -1;  // Unix seconds as the listing gives them; -1 when it gives none
  std::string etag{};              // the object's tag as the listing gives it; "" when none
};

// The contract below is what the provider contract suite checks of every
// store and every wrapper (tests/provider_contract.h). Keys, prefixes and
// contents are byte strings; err may be null, and then no message is made.
// A store keeps no state between calls: every verb may be called from
// several threads at once once the library has started (coreInit), and no
// verb retries.
class StorageProvider {
 public:
  // Releases the store; a wrapper releases the store it owns with it.
  virtual ~StorageProvider() = default;

  // Stores the whole of bytes under exactly key, replacing any object there.
  // True once the store has taken it; a get that starts afterwards returns
  // these bytes (or those of a later put). False with a message naming the
  // method and the key ("PUT <key> -> HTTP <status> <store's words>") or the
  // transfer's failure ("curl: ..."); the object is then either as it was or
  // wholly replaced, never partly written.
  virtual bool put(const std::string& key, const std::string& bytes, std::string* err) = 0;

  // put, only while the object under key is what condition says. True when
  // written (receipt.etag then holds the new object's tag when the store gave
  // one); false with receipt.refused set when the condition did not hold:
  // kAbsent found an object, kMatches found another tag or no object. Nothing
  // is written then, and err says "PUT <key> -> HTTP 412 ..." or the like.
  // Any other failure leaves receipt.refused false. A store that checks the
  // condition where the object lies (S3, R2) decides it atomically with the
  // write. This base version, for a store that cannot, looks with head first
  // and then puts: a writer that comes between the two is not seen, so a
  // caller that must know reads the object back afterwards.
  virtual bool putIf(const std::string& key, const std::string& bytes,
                     const PutCondition& condition, PutReceipt& receipt, std::string* err);

  // Reads the whole object under key into out (the caller passes it empty).
  // True only when every byte arrived; out then holds exactly what was put.
  // Any failure, a missing object included, gives false and a message that
  // names the method and the key ("GET <key> -> HTTP 404 "); out is then of
  // no meaning.
  virtual bool get(const std::string& key, std::string& out, std::string* err) = 0;

  // get of the object of a chunk that is chunkBytes long once decoded (its
  // "n" in a manifest): a store that transfers it may refuse an answer longer
  // or slower than such an object can be. By default a plain get.
  virtual bool getChunk(const std::string& key, std::uint64_t chunkBytes, std::string& out,
                        std::string* err);
  // put of the bytes of a file. By default the file is read into memory (at
  // most kMaxInMemoryUploadBytes) and handed to put; a store that can send a
  // file as it reads it does so.
  virtual bool putFile(const std::string& key, FileUpload& file, std::string* err);

  // Asks whether an object lies under key. Never fails as a call: the answer
  // is the result. exists only for a 2xx answer, with size the stored size
  // (a wrapper passes on the size of the object it stored, so it is the size
  // the listing reports) and etag its tag. A missing object is exists false,
  // status 404 and no message; any other answer gives its status and no
  // message; no answer at all gives status 0, size -1 and the transfer's
  // message in err. Callers tell "unreachable" (0) from "missing" (404) by
  // the status.
  virtual HeadResult head(const std::string& key, std::string* err) = 0;

  // Appends one entry for every object whose key begins with prefix (empty:
  // the whole store), in the store's order, following every page, after the
  // entries out already holds. True only when every page was read; on false
  // the entries appended so far stay and err holds the message ("LIST ->
  // HTTP <status> ...", "curl: ..."). A listed key is in the key space the
  // other verbs take: it can be handed straight to get, head or remove. The
  // sizes are stored sizes, as head gives them.
  virtual bool list(const std::string& prefix, std::vector<ObjectInfo>& out, std::string* err) = 0;

  // Deletes the object under key. True when the store acknowledged it; a get
  // that starts afterwards fails with 404 and a listing no longer shows it.
  // False with a message naming the method and the key ("DELETE <key> ->
  // HTTP <status> ...") or the transfer's failure.
  virtual bool remove(const std::string& key, std::string* err) = 0;

  // remove, only while the object under key still has the tag etag (as head
  // gave it). True when removed; false with refused set when the object has
  // another tag or is gone: nothing is removed then, and err says "DELETE
  // <key> -> HTTP 412 ..." or the like. Any other failure leaves refused
  // false. A store that checks the tag where the object lies (S3, R2)
  // decides it atomically with the removal. This base version, for a store
  // that cannot, looks with head first and then removes: a writer that comes
  // between the two is not seen.
  virtual bool removeIf(const std::string& key, const std::string& etag, bool& refused,
                        std::string* err);

  // The store's clock now, in Unix seconds, as the time of its answer to a
  // request tells it: whole seconds, cut down, so never ahead of the clock
  // that dates the objects it lists. False when the store tells no time (this
  // base version) or gave no answer; err then says why when it can.
  virtual bool storeTime(std::int64_t& now, std::string* err);

  // The key of the chunk with this hash in this store: "chunks/" + first two
  // characters of hash + "/" + hash, unless the store names chunks its own
  // way (the encrypted store). Stable for a hash, different for different
  // hashes, and of the form that list("chunks/") returns.
  virtual std::string chunkKey(const std::string& hash);
};

}  // namespace varn
