// One page of an S3 ListObjectsV2 answer.
#pragma once

#include <string>
#include <vector>

#include "varn/storage.h"

namespace varn {

// Reads one page with an XML parser, so that keys come back with their
// entities decoded and an entry without a size cannot shift the sizes of the
// others; appends its entries to out, each with its LastModified time in
// Unix seconds (-1 when it is missing or not a time) and its ETag ("" when
// none). truncated and nextToken say whether and
// where the listing goes on. Errors ("LIST: ..."): unreadable XML, an entry
// without a Key, a Size that is not a non-negative number, and a page that
// says the listing goes on without a continuation token.
bool parseListPage(const std::string& body, std::vector<ObjectInfo>& out, bool& truncated,
                   std::string& nextToken, std::string* err);

}  // namespace varn
