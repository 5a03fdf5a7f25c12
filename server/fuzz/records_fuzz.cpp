// The readers of stored JSON records (users, channels, groups) on any text:
// the server's one JSON reader never crashes, and a record that reads is
// written back and read again to the same record.
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "records/channel_records.h"
#include "records/group_records.h"
#include "records/user_records.h"
#include "store/documents.h"
#include "store/text_rules.h"

namespace {

// wellFormed: the text read was UTF-8, as everything the server writes is.
template <typename Record>
void roundTrip(const Json::Value& doc, bool wellFormed,
               bool (*parse)(const Json::Value&, Record&, std::string&),
               void (*write)(const Record&, Json::Value&)) {
  Record record;
  std::string error;
  if (!parse(doc, record, error)) return;
  Json::Value written = doc;
  write(record, written);
  Record again;
  if (!parse(written, again, error)) std::abort();
  Json::Value rewritten = written;
  write(again, rewritten);
  if (!(rewritten == written)) std::abort();
  // The stored form reads back as the same document.
  if (!wellFormed) return;
  const std::string storedText = server::styledJson(written);
  Json::Value stored;
  if (!server::parseJson(storedText, stored) || server::styledJson(stored) != storedText) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json::Value doc;
  if (server::readJson(text, doc) != server::JsonRead::kRead) return 0;
  server::member(doc, "name");
  server::asText(doc);
  server::asFlag(doc);
  const bool wellFormed = server::isWellFormedUtf8(text);
  roundTrip<server::UserRecord>(doc, wellFormed, server::parseUserRecord, server::writeUserRecord);
  roundTrip<server::ChannelRecord>(doc, wellFormed, server::parseChannelRecord,
                                   server::writeChannelRecord);
  roundTrip<server::GroupRecord>(doc, wellFormed, server::parseGroupRecord,
                                 server::writeGroupRecord);
  return 0;
}
