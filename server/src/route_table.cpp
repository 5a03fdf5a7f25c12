/*
 * Holds the API's routes in one constant table and answers questions about it: which patterns a
 * path fits, which methods those patterns offer, and how the routes are listed. The table is in
 * registration order, while the listing follows each entry's own dumpLine number. Path matching
 * walks path and pattern side by side, one segment at a time, without copying text. Everything
 * else reads the table through routeTable(), so a route added there shows up in the method lists
 * and the printed list as well.
 */
#include "route_table.h"

#include <algorithm>

#include "access_requests.h"
#include "build_routes.h"
#include "channel_routes.h"
#include "first_run_claim.h"
#include "group_routes.h"
#include "identity_route.h"
#include "invites.h"
#include "meta_pages.h"
#include "signin_storage_backup.h"
#include "store.h"
#include "user_routes.h"
#include "varn_sync_route.h"

namespace server {

// Built on the first call and never changed afterwards, so references and pointers to its entries
// stay valid while the program runs. The last number of each entry is its place in the dump, not
// in this list; the numbers run from 1 to 65 without a repeat, and a new route needs one of its
// own.
const std::vector<Route>& routeTable() {
  // The order matters where patterns overlap: a more specific route comes
  // before a pattern that would also take its path.
  static const std::vector<Route> routes = {
      {"GET", "/api/varn/sync/{channel}", handleVarnSync, 44},
      {"GET", "/api/sso/config", handleGetSsoConfig, 54},
      {"GET", "/api/sso/mapping", handleGetSsoMapping, 58},
      {"PUT", "/api/sso/mapping", handleSetSsoMapping, 59},
      {"PUT", "/api/sso/config", handleSetSsoConfig, 55},
      {"DELETE", "/api/sso/config", handleForgetSsoConfig, 56},
      {"POST", "/api/sso/config/test", handleSsoConfigTest, 57},
      {"GET", "/api/sso/status", handleSsoStatus, 60},
      {"GET", "/api/sso/start", handleSsoStart, 61},
      {"GET", "/api/sso/callback", handleSsoCallback, 62},
      {"POST", "/api/sso/handoff", handleSsoHandoff, 63},
      {"POST", "/api/backup", handleStartBackup, 45},
      {"GET", "/api/backups", handleListBackups, 46},
      {"PUT", "/api/backup/config", handleSetBackupSchedule, 47},
      {"POST", "/api/backup/init", handleInitBackup, 48},
      {"DELETE", "/api/backup/config", handleForgetBackup, 49},
      {"GET", "/api/storage", handleGetStorage, 50},
      {"PUT", "/api/storage", handleSetStorage, 51},
      {"DELETE", "/api/storage", handleForgetStorage, 52},
      {"POST", "/api/storage/test", handleTestStorage, 53},
      {"PUT", "/api/builds/{id}/files", handleUploadBuildFile, 11},
      {"POST", "/api/builds/{id}/finalize", handleFinalizeBuild, 13},
      {"GET", "/api/builds/{id}", handleGetBuild, 9},
      {"DELETE", "/api/builds/{id}", handleDeleteBuild, 10},
      {"POST", "/api/builds/{id}/disabled", handleSetBuildDisabled, 14},
      {"GET", "/api/builds/{id}/files", handleDownloadBuildFile, 12},
      {"GET", "/api/builds", handleListBuilds, 8},
      {"GET", "/api/channels", handleListChannels, 1},
      {"POST", "/api/channels/{channel}", handleCreateChannel, 2},
      {"DELETE", "/api/channels/{channel}", handleDeleteChannel, 4},
      {"POST", "/api/channels/{channel}/promote", handlePromote, 5},
      {"POST", "/api/channels/{channel}/public", handleSetChannelPublic, 6},
      {"POST", "/api/channels/{channel}/launch", handleSetLaunchTargets, 7},
      {"GET", "/api/channels/{channel}", handleGetChannel, 3},
      {"GET", "/api/me", handleGetMe, 15},
      {"DELETE", "/api/groups/{name}/channels", handleRemoveGroupChannel, 41},
      {"POST", "/api/invites", handleCreateInvite, 16},
      {"POST", "/api/access-requests", handleRequestAccess, 20},
      {"GET", "/api/access-requests", handleListAccessRequests, 21},
      {"POST", "/api/access-requests/{id}/approve", handleApproveAccessRequest, 22},
      {"DELETE", "/api/access-requests/{id}", handleDeclineAccessRequest, 23},
      {"GET", "/api/invites", handleListInvites, 17},
      {"DELETE", "/api/invites/{id}", handleRevokeInvite, 18},
      {"POST", "/api/invites/redeem", handleRedeemInvite, 19},
      {"GET", "/api/claim", handleClaimStatus, 24},
      {"POST", "/api/claim", handleClaim, 25},
      {"GET", "/api/users", handleListUsers, 26},
      {"POST", "/api/users/{name}", handleCreateUser, 27},
      {"DELETE", "/api/users/{name}", handleDeleteUser, 28},
      {"POST", "/api/users/{name}/groups", handleAddUserGroup, 29},
      {"DELETE", "/api/users/{name}/groups", handleRemoveUserGroup, 30},
      {"POST", "/api/users/{name}/channels", handleFollowChannel, 31},
      {"DELETE", "/api/users/{name}/channels", handleUnfollowChannel, 32},
      {"POST", "/api/users/{name}/disabled", handleSetUserDisabled, 33},
      {"POST", "/api/users/{name}/tokens", handleMintServiceToken, 36},
      {"POST", "/api/users/{name}/role", handleSetUserRole, 34},
      {"POST", "/api/users/{name}/profile", handleSetUserProfile, 35},
      {"GET", "/api/groups", handleListGroups, 37},
      {"POST", "/api/groups/{name}", handleCreateGroup, 38},
      {"DELETE", "/api/groups/{name}", handleDeleteGroup, 39},
      {"POST", "/api/groups/{name}/channels", handleAddGroupChannel, 40},
      {"GET", "/api/openapi.yaml", handleOpenApi, 43},
      {"GET", "/api/docs", handleDocsPage, 64},
      {"GET", "/api/version", handleVersion, 42},
      {"GET", "/", handleLandingPage, 65},
  };
  return routes;
}

// Sorts pointers, not routes, so the registration order stays untouched. std::sort does not keep
// equal elements in order, so two routes sharing a dumpLine could come out either way round.
std::vector<const Route*> routesInDumpOrder() {
  std::vector<const Route*> order;
  for (const Route& route : routeTable()) order.push_back(&route);
  std::sort(order.begin(), order.end(),
            [](const Route* a, const Route* b) { return a->dumpLine < b->dumpLine; });
  return order;
}

// Each round takes one slash and the segment after it off both sides, so the loop always ends. For
// "/api/builds/b1/files" and "/api/builds/{id}/files" it compares "api", "builds", lets "b1" stand
// for "{id}", compares "files", and then finds both sides empty.
bool pathMatchesPattern(std::string_view path, std::string_view pattern) {
  while (true) {
    // Both sides must run out in the same round. "/api/builds/" fails against "/api/builds"
    // because a slash is left over in the path.
    if (path.empty() || pattern.empty()) return path.empty() && pattern.empty();
    if (path.front() != '/' || pattern.front() != '/') return false;
    path.remove_prefix(1);
    pattern.remove_prefix(1);
    // In the last segment find gives npos, and min turns that into the remaining length, which
    // remove_prefix below needs in order to stay within the view.
    std::size_t pathEnd = std::min(path.find('/'), path.size());
    std::size_t patternEnd = std::min(pattern.find('/'), pattern.size());
    std::string_view segment = path.substr(0, pathEnd);
    std::string_view expected = pattern.substr(0, patternEnd);
    bool placeholder = expected.size() >= 2 && expected.front() == '{' && expected.back() == '}';
    // An empty segment never fills a placeholder, so "/api/channels/" does not fit
    // "/api/channels/{channel}". Two empty literal segments are equal, which is how "/" fits "/".
    if (placeholder ? segment.empty() : segment != expected) return false;
    path.remove_prefix(pathEnd);
    pattern.remove_prefix(patternEnd);
  }
}

// Collects over all fitting patterns, not just the first, in registration order.
// "/api/invites/redeem" fits both "/api/invites/{id}" and its own literal route, which gives
// "DELETE, POST".
std::string methodsForPath(std::string_view path) {
  std::string methods;
  for (const Route& route : routeTable()) {
    if (!pathMatchesPattern(path, route.path)) continue;
    // A plain substring search is enough to skip repeats because none of GET, POST, PUT and DELETE
    // is contained in another. A method name that is part of another would be dropped wrongly
    // here.
    if (methods.find(route.method) != std::string::npos) continue;
    if (!methods.empty()) methods += ", ";
    methods += route.method;
  }
  return methods;
}

// The dumpLine numbers only set the order and are not printed: the first line is "GET
// /api/channels" and the last "GET /".
void printRouteList(std::FILE* out) {
  for (const Route* route : routesInDumpOrder()) {
    std::fprintf(out, "%s %s\n", route->method, route->path);
  }
}


}  // namespace server
