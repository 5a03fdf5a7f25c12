#include "store/list_page.h"

#include <charconv>
#include <pugixml.hpp>

#include "varn/escaped_text.h"
#include "varn/iso_time.h"

namespace varn {

namespace {

void setErr(std::string* err, std::string text) {
  if (err) *err = std::move(text);
}

}  // namespace

bool parseListPage(const std::string& body, std::vector<ObjectInfo>& out, bool& truncated,
                   std::string& nextToken, std::string* err) {
  pugi::xml_document doc;
  // Keep keys byte for byte: no whitespace-only text is dropped and no line
  // ends are rewritten.
  const unsigned options = (pugi::parse_default | pugi::parse_ws_pcdata) & ~pugi::parse_eol;
  pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size(), options);
  if (!parsed) {
    setErr(err, std::string("LIST: unreadable listing: ") + parsed.description());
    return false;
  }
  pugi::xml_node root = doc.document_element();
  for (pugi::xml_node entry : root.children("Contents")) {
    pugi::xml_node keyNode = entry.child("Key");
    if (!keyNode) {
      setErr(err, "LIST: listing entry without a Key");
      return false;
    }
    ObjectInfo info;
    info.key = keyNode.text().get();
    std::string sizeText = entry.child("Size").text().get();
    if (!sizeText.empty()) {
      const char* first = sizeText.data();
      const char* last = first + sizeText.size();
      auto [end, ec] = std::from_chars(first, last, info.size);
      if (ec != std::errc() || end != last || info.size < 0) {
        setErr(err,
               "LIST: bad Size \"" + escapedText(sizeText) + "\" for key " + escapedText(info.key));
        return false;
      }
    }
    if (!parseIsoTime(entry.child("LastModified").text().get(), info.lastModified))
      info.lastModified = -1;
    info.etag = entry.child("ETag").text().get();
    out.push_back(std::move(info));
  }
  truncated = std::string(root.child("IsTruncated").text().get()) == "true";
  nextToken = truncated ? root.child("NextContinuationToken").text().get() : "";
  // Taking such a page for the last one would hide the rest of the bucket
  // (and make garbage collection delete what an unread manifest uses).
  if (truncated && nextToken.empty()) {
    setErr(err, "LIST: the store says the listing goes on but gives no continuation token");
    return false;
  }
  return true;
}

}  // namespace varn
