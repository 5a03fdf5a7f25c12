#include "store/list_page.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <pugixml.hpp>

#include "varn/escaped_text.h"

namespace varn {

namespace {

void setErr(std::string* err, std::string text) {
  if (err) *err = std::move(text);
}

// Unix seconds of an ISO 8601 time in UTC as listings give it
// ("2026-12-16T03:42:37.000Z", the fraction optional); -1 for any other text.
std::int64_t unixSeconds(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &used) != 6 ||
      used != 19)
    return -1;
  std::size_t rest = static_cast<std::size_t>(used);
  if (rest < text.size() && text[rest] == '.') {
    ++rest;
    while (rest < text.size() && text[rest] >= '0' && text[rest] <= '9') ++rest;
  }
  if (text.substr(rest) != "Z" || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 60)
    return -1;
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<std::int64_t>(::timegm(&t));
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
    info.lastModified = unixSeconds(entry.child("LastModified").text().get());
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
