/*
 * Builds the list of API routes once and answers questions about it. Small builder functions turn
 * each line of the list into a Route, and templates wrap handlers that need a sign-in, backup or
 * storage object, so that plain function pointers fit every row. matchRoute walks the rows in
 * registration order and lets pathMatchesPattern compare path and pattern segment by segment; the
 * dump functions read the same rows sorted by dumpLine. The pointers handed out point into one
 * constant vector that is built on first use.
 */
#include "http/route_table.h"

#include <algorithm>

#include "backup_routes.h"
#include "backup_service.h"
#include "routes/access_requests.h"
#include "routes/build_routes.h"
#include "routes/channel_routes.h"
#include "routes/first_run_claim.h"
#include "routes/group_routes.h"
#include "routes/identity_route.h"
#include "routes/invites.h"
#include "routes/meta_pages.h"
#include "routes/user_routes.h"
#include "routes/varn_sync_route.h"
#include "server_state.h"
#include "sso/routes.h"
#include "storage_routes.h"

namespace server {

namespace {

using A = Access;

// Fills the handler slot and leaves waiting null. Since bodyFolder and takesDocument keep their
// defaults, bodyLimit() gives 0 for such a row unless withDocument wraps it.
Route answers(const char* method, const char* path, Handler handler, Access access, int dumpLine,
              Budget budget = Budget::kNone) {
  return Route{method, path, handler, nullptr, access, budget, dumpLine};
}

// A set bodyFolder is what makes bodyLimit() return the 2 GiB file limit. The row is charged to no
// budget.
Route takesFile(const char* method, const char* path, Handler handler, Access access, int dumpLine,
                BodyFolder bodyFolder) {
  return Route{method, path, handler, nullptr, access, Budget::kNone, dumpLine, bodyFolder};
}

// Fills the waiting slot and leaves handler null, so changesStore() is false for these rows even
// when the method is PUT, POST or DELETE.
Route waits(const char* method, const char* path, WaitingHandler handler, Access access,
            int dumpLine, Budget budget = Budget::kNone) {
  return Route{method, path, nullptr, handler, access, budget, dumpLine};
}

// A route that reads a small document from its body; every other route but
// a file upload takes none.
Route withDocument(Route route) {
  // Raises bodyLimit() from 0 to 1048576 bytes. The flag has no effect on a row with a bodyFolder,
  // because bodyLimit() looks at that first.
  route.takesDocument = true;
  return route;
}

// The routes of the modules name the module's own handlers; these adapters
// hand each the module's object of this server.

// Sign-in: the server's SigninService answers, waiting on the identity
// provider where it must.
using SigninHandler = void (sso::SigninService::*)(const Request&, const Answer&);
// The member function is a template argument and not a captured value, so each use is an ordinary
// function whose address fits WaitingHandler. The get() is there because ->* is applied to a plain
// pointer.
template <SigninHandler handle>
void signIn(ServerState& state, const Request& request, const Answer& answer) {
  (state.signin.get()->*handle)(request, answer);
}
using SigninChange = Response (sso::SigninService::*)(const Request&);
// The counterpart for sign-in calls that return their Response directly; the result fits Handler
// and goes into a row made by answers.
template <SigninChange handle>
Response signInChange(ServerState& state, const Request& request) {
  return (state.signin.get()->*handle)(request);
}

// Backups and build storage: the server's BackupService, or its data
// directory. The handlers that ask the bucket something wait on the network
// pool; the request's copy keeps its body readable until then.
template <Response (*handle)(BackupService&, const Request&)>
Response backups(ServerState& state, const Request& request) {
  // The object is dereferenced without a check, so state.backups has to be set before a backup
  // route is served.
  return handle(*state.backups, request);
}
template <Response (*handle)(BackupService&, const Request&)>
void backupsAskingTheBucket(ServerState& state, const Request& request, const Answer& answer) {
  // The lambda keeps a reference to the service but copies of request and answer, since those two
  // are only references to the caller's objects and the work may run after this function has
  // returned. The service itself must live until the pool has run the work.
  BackupService& service = *state.backups;
  state.network.run([&service, request, answer] { answer(handle(service, request)); });
}
template <Response (*handle)(DocumentStore&, const fs::path&, const Request&)>
Response storage(ServerState& state, const Request& request) {
  // Runs on the calling thread. For a row that is not a GET, such as DELETE /api/storage,
  // changesStore() is true and so asks for a store worker.
  return handle(state.docs, state.paths.root(), request);
}
template <Response (*handle)(DocumentStore&, const fs::path&, const Request&)>
void storageAskingTheBucket(ServerState& state, const Request& request, const Answer& answer) {
  // The state is captured by reference and read only when the pool runs the work, so it has to
  // outlive the work queued there.
  state.network.run(
      [&state, request, answer] { answer(handle(state.docs, state.paths.root(), request)); });
}
template <Response (*handle)(const fs::path&, const Request&)>
void bucketProbe(ServerState& state, const Request& request, const Answer& answer) {
  // The probe is given only the data directory and the request, not the document store that the
  // other storage handlers receive.
  const fs::path& dataDir = state.paths.root();
  state.network.run([&dataDir, request, answer] { answer(handle(dataDir, request)); });
}

using S = sso::SigninService;

// The position of a row decides which route wins where patterns overlap; the number at its end
// decides only its place in the dump. Those numbers must stay distinct, or the order of two equal
// ones in the dump is unspecified.
std::vector<Route> makeRouteTable() {
  const Budget credential = Budget::kCredential;
  const Budget noToken = Budget::kNoToken;
  // A row without withDocument or takesFile takes no body at all: POST /api/invites/redeem, for
  // example, has a bodyLimit() of 0. A handler that starts to read a body needs its row wrapped as
  // well.
  return {
      waits("GET", "/api/varn/sync/{channel}", handleVarnSync, A::kToken, 44),
      waits("GET", "/api/sso/config", signIn<&S::handleGetSsoConfig>, A::kAdminRead, 54),
      waits("GET", "/api/sso/mapping", signIn<&S::handleGetSsoMapping>, A::kAdminRead, 58),
      withDocument(
          waits("PUT", "/api/sso/mapping", signIn<&S::handleSetSsoMapping>, A::kAdmin, 59)),
      withDocument(waits("PUT", "/api/sso/config", signIn<&S::handleSetSsoConfig>, A::kAdmin, 55)),
      waits("DELETE", "/api/sso/config", signIn<&S::handleForgetSsoConfig>, A::kAdmin, 56),
      withDocument(
          waits("POST", "/api/sso/config/test", signIn<&S::handleSsoConfigTest>, A::kAdmin, 57)),
      waits("GET", "/api/sso/status", signIn<&S::handleSsoStatus>, A::kPublic, 60),
      waits("GET", "/api/sso/start", signIn<&S::handleSsoStart>, A::kPublic, 61, noToken),
      waits("GET", "/api/sso/callback", signIn<&S::handleSsoCallback>, A::kPublic, 62),
      withDocument(answers("POST", "/api/sso/confirm", signInChange<&S::handleSsoConfirm>,
                           A::kPublicMethod, 66, noToken)),
      withDocument(waits("POST", "/api/sso/handoff", signIn<&S::handleSsoHandoff>, A::kPublicMethod,
                         63, credential)),
      answers("POST", "/api/backup", backups<handleStartBackup>, A::kAdmin, 45),
      waits("GET", "/api/backups", backupsAskingTheBucket<handleListBackups>, A::kAdminRead, 46),
      withDocument(
          answers("PUT", "/api/backup/config", backups<handleSetBackupSchedule>, A::kAdmin, 47)),
      withDocument(waits("POST", "/api/backup/init", backupsAskingTheBucket<handleInitBackup>,
                         A::kAdmin, 48)),
      answers("DELETE", "/api/backup/config", backups<handleForgetBackup>, A::kAdmin, 49),
      answers("GET", "/api/storage", storage<handleGetStorage>, A::kAdminRead, 50),
      withDocument(
          waits("PUT", "/api/storage", storageAskingTheBucket<handleSetStorage>, A::kAdmin, 51)),
      answers("DELETE", "/api/storage", storage<handleForgetStorage>, A::kAdmin, 52),
      withDocument(
          waits("POST", "/api/storage/test", bucketProbe<handleTestStorage>, A::kAdmin, 53)),
      takesFile("PUT", "/api/builds/{id}/files", handleUploadBuildFile, A::kPublisherAnyBuild, 11,
                uploadFolder),
      answers("POST", "/api/builds/{id}/finalize", handleFinalizeBuild, A::kPublisherAnyBuild, 13),
      answers("GET", "/api/builds/{id}", handleGetBuild, A::kTokenOrPublicBuild, 9),
      answers("DELETE", "/api/builds/{id}", handleDeleteBuild, A::kAdmin, 10),
      answers("POST", "/api/builds/{id}/disabled", handleSetBuildDisabled, A::kAdmin, 14),
      answers("GET", "/api/builds/{id}/files", handleDownloadBuildFile, A::kTokenOrPublicBuild, 12),
      answers("GET", "/api/builds", handleListBuilds, A::kToken, 8),
      answers("GET", "/api/channels", handleListChannels, A::kToken, 1),
      answers("POST", "/api/channels/{channel}", handleCreateChannel, A::kPublisherAllowList, 2),
      answers("DELETE", "/api/channels/{channel}", handleDeleteChannel, A::kAdmin, 4),
      answers("POST", "/api/channels/{channel}/promote", handlePromote, A::kPublisherAllowList, 5),
      answers("POST", "/api/channels/{channel}/public", handleSetChannelPublic, A::kAdmin, 6),
      withDocument(
          answers("POST", "/api/channels/{channel}/launch", handleSetLaunchTargets, A::kAdmin, 7)),
      answers("GET", "/api/channels/{channel}", handleGetChannel, A::kTokenOrPublicChannel, 3),
      answers("GET", "/api/me", handleGetMe, A::kToken, 15),
      answers("DELETE", "/api/groups/{name}/channels", handleRemoveGroupChannel, A::kAdmin, 41),
      answers("POST", "/api/invites", handleCreateInvite, A::kAdmin, 16),
      withDocument(answers("POST", "/api/access-requests", handleRequestAccess, A::kPublicMethod,
                           20, credential)),
      answers("GET", "/api/access-requests", handleListAccessRequests, A::kAdminRead, 21),
      answers("POST", "/api/access-requests/{id}/approve", handleApproveAccessRequest, A::kAdmin,
              22),
      answers("DELETE", "/api/access-requests/{id}", handleDeclineAccessRequest, A::kAdmin, 23),
      answers("GET", "/api/invites", handleListInvites, A::kAdminRead, 17),
      answers("DELETE", "/api/invites/{id}", handleRevokeInvite, A::kAdmin, 18),
      answers("POST", "/api/invites/redeem", handleRedeemInvite, A::kPublic, 19, credential),
      answers("GET", "/api/claim", handleClaimStatus, A::kPublic, 24),
      answers("POST", "/api/claim", handleClaim, A::kPublic, 25, credential),
      answers("GET", "/api/users", handleListUsers, A::kToken, 26),
      answers("POST", "/api/users/{name}", handleCreateUser, A::kAdmin, 27),
      answers("DELETE", "/api/users/{name}", handleDeleteUser, A::kAdmin, 28),
      answers("POST", "/api/users/{name}/groups", handleAddUserGroup, A::kAdmin, 29),
      answers("DELETE", "/api/users/{name}/groups", handleRemoveUserGroup, A::kAdmin, 30),
      answers("POST", "/api/users/{name}/channels", handleFollowChannel, A::kAdmin, 31),
      answers("DELETE", "/api/users/{name}/channels", handleUnfollowChannel, A::kAdmin, 32),
      answers("POST", "/api/users/{name}/disabled", handleSetUserDisabled, A::kAdmin, 33),
      answers("POST", "/api/users/{name}/tokens", handleMintServiceToken, A::kAdmin, 36),
      answers("POST", "/api/users/{name}/role", handleSetUserRole, A::kAdmin, 34),
      answers("POST", "/api/users/{name}/profile", handleSetUserProfile, A::kAdmin, 35),
      answers("GET", "/api/groups", handleListGroups, A::kToken, 37),
      answers("POST", "/api/groups/{name}", handleCreateGroup, A::kAdmin, 38),
      answers("DELETE", "/api/groups/{name}", handleDeleteGroup, A::kAdmin, 39),
      answers("POST", "/api/groups/{name}/channels", handleAddGroupChannel, A::kAdmin, 40),
      answers("GET", "/api/openapi.yaml", handleOpenApi, A::kPublic, 43),
      answers("GET", "/api/docs", handleDocsPage, A::kPublic, 64),
      answers("GET", "/api/version", handleVersion, A::kPublic, 42),
      answers("GET", "/", handleLandingPage, A::kPublic, 65),
  };
}

}  // namespace

// The local static is built on the first call, which the language makes safe when several threads
// arrive at once. The vector is never changed afterwards, so the Route pointers in RouteMatch and
// in the dump order stay valid.
const std::vector<Route>& routeTable() {
  static const std::vector<Route> routes = makeRouteTable();
  return routes;
}

std::vector<const Route*> routesInDumpOrder() {
  std::vector<const Route*> order;
  for (const Route& route : routeTable()) order.push_back(&route);
  // Sorts pointers and leaves the table alone, because the table's own order is the matching
  // order.
  std::sort(order.begin(), order.end(),
            [](const Route* a, const Route* b) { return a->dumpLine < b->dumpLine; });
  return order;
}

// Each round takes one "/segment" off both sides. "/api/builds/7/files" against
// "/api/builds/{id}/files" passes "api" and "builds", stores id = "7", passes "files" and ends
// with both sides empty, which is a match.
bool pathMatchesPattern(std::string_view path, std::string_view pattern,
                        std::map<std::string, std::string>* params) {
  while (true) {
    // Both sides have to run out in the same round. "/api/me/" does not fit "/api/me", because a
    // "/" is left over when the pattern is empty.
    if (path.empty() || pattern.empty()) return path.empty() && pattern.empty();
    // Can fail only in the first round, for text that does not start with a slash: later rounds
    // cut exactly before a slash or at the end.
    if (path.front() != '/' || pattern.front() != '/') return false;
    path.remove_prefix(1);
    pattern.remove_prefix(1);
    // find gives npos for the last segment; min turns that into the remaining length.
    std::size_t pathEnd = std::min(path.find('/'), path.size());
    std::size_t patternEnd = std::min(pattern.find('/'), pattern.size());
    std::string_view segment = path.substr(0, pathEnd);
    std::string_view expected = pattern.substr(0, patternEnd);
    // The size check keeps a lone "{" or "}" from counting as both the opening and the closing
    // brace.
    bool placeholder = expected.size() >= 2 && expected.front() == '{' && expected.back() == '}';
    // A placeholder refuses an empty segment, so "/api/builds/" does not fit "/api/builds/{id}".
    // For the path "/" both segments are empty literals and compare equal.
    if (placeholder ? segment.empty() : segment != expected) return false;
    // Values are stored as the walk goes on, so a mismatch in a later segment leaves earlier ones
    // in params.
    if (placeholder && params) {
      (*params)[std::string(expected.substr(1, expected.size() - 2))] = std::string(segment);
    }
    path.remove_prefix(pathEnd);
    pattern.remove_prefix(patternEnd);
  }
}

// Returns at the first row that fits both path and method. Rows that fit the path alone are
// collected on the way: GET /api/invites/redeem meets DELETE /api/invites/{id} and then POST
// /api/invites/redeem, which gives allowed "DELETE, POST" and publicPath true.
RouteMatch matchRoute(std::string_view method, std::string_view path) {
  RouteMatch match;
  for (const Route& route : routeTable()) {
    if (!pathMatchesPattern(path, route.path)) continue;
    if (method == route.method) {
      // Rows passed earlier may already have filled allowed or publicPath, so both mean something
      // only while route is null.
      match.route = &route;
      // The second walk fills params only now that the whole pattern is known to fit; the first
      // one passes none, so rows that fail halfway leave nothing behind.
      pathMatchesPattern(path, route.path, &match.params);
      return match;
    }
    // Only kPublic opens the path for other methods; a kPublicMethod row adds its method to
    // allowed but leaves this flag alone.
    if (route.access == Access::kPublic) match.publicPath = true;
    // A plain substring search is enough because none of GET, POST, PUT and DELETE is contained in
    // another.
    if (match.allowed.find(route.method) != std::string::npos) continue;
    if (!match.allowed.empty()) match.allowed += ", ";
    match.allowed += route.method;
  }
  return match;
}

// Writes only method and path. The order comes from dumpLine, so moving a row within the table
// does not change this output.
void printRouteList(std::FILE* out) {
  for (const Route* route : routesInDumpOrder()) {
    std::fprintf(out, "%s %s\n", route->method, route->path);
  }
}

}  // namespace server
