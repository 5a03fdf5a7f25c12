// The check in front of every route, decided from the route table's row for
// the request: the rate budgets, public routes, the bearer token, anonymous
// reads of public channels and the role rules.
#pragma once

#include "exchange/http_types.h"
#include "http/route_table.h"

namespace server {

struct ServerState;

// Whether the request may go on to its route (or to the not-found or
// method-not-allowed answer when the table has none). False with the
// refusal to send (401, 403 or 429); the request then reaches no handler.
// The user a token names is remembered on the request for the handler.
bool admitRequest(ServerState& state, const Request& request, const RouteMatch& match,
                  Response& refusal);

// Whether the matched route may be read without a token: a public channel's
// pointer, or the manifest and files of the current build of a public
// channel.
bool isAnonymousRead(ServerState& state, const RouteMatch& match);

// The refusal of an admin-only route to a member.
Response adminRoleRequired();

}  // namespace server
