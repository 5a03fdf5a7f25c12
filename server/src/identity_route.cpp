/*
 * Answers with the record of the user behind the request's token, or with 401 when requestUser
 * finds none.
 */
#include "identity_route.h"

#include "api_records.h"
#include "store.h"
#include "tokens.h"

namespace server {

void handleGetMe(const Request& request, const Answer& answer) {
  std::shared_ptr<const Json::Value> user = requestUser(request);
  if (!user) {
    answer(jsonError(401, "missing or invalid token"));
    return;
  }
  answer(jsonResponse(meRecord(*user)));
}

}  // namespace server
