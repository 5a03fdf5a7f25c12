// The HTTP API as one table: every route with its method, path pattern,
// handler, who may call it, the rate budget its calls are charged to and its
// line in the --dump-routes list. The router, the guard, --dump-routes and
// the API description all read these rows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/http_types.h"

namespace server {

struct ServerState;
namespace fs = std::filesystem;

// A handler that answers at once, on the thread that serves the request.
using Handler = Response (*)(ServerState&, const Request&);
// A handler that waits on the network: it hands its work to another thread
// and answers from there through the callback, exactly once.
using WaitingHandler = void (*)(ServerState&, const Request&, const Answer&);

// Who may call a route; the guard decides it from the row.
enum class Access {
  kPublic,                // anybody; and every method on this path passes the guard
  kPublicMethod,          // anybody, with this route's method only
  kToken,                 // any valid token
  kTokenOrPublicChannel,  // any valid token; without one, a public channel's pointer
  kTokenOrPublicBuild,    // any valid token; without one, the current build of a public channel
  kAdminRead,             // an admin; any other valid token gets "requires the admin role"
  kPublisherAnyBuild,     // an admin, or any publisher
  kPublisherAllowList,    // an admin, or a publisher with the {channel} in its allow-list
  kAdmin,                 // an admin
};

// The budget a route's calls are charged to before anything else, token or
// not: the credential attempts, or the no-token budget for a public route
// that makes server-side state for an anonymous caller.
enum class Budget { kNone, kCredential, kNoToken };

// The largest body a route takes: whole files up to 2 GiB, written to a file
// as they arrive (into the folder that bodyFolder names); a small JSON (or
// form) document, kept in memory; or nothing: a request that announces a
// body where its route takes none is refused at its head.
constexpr std::uint64_t kMaxFileBody = 2147483648ull;
constexpr std::uint64_t kMaxDocumentBody = 1 << 20;
// Where a whole-file body is written as it arrives, and what keeps that place
// for it: hold is kept until the request is answered (or given up), then let
// go. An empty folder: the request is refused as it stands and its body is
// not read.
struct BodyPlace {
  fs::path folder;
  std::shared_ptr<void> hold;
};
using BodyFolder = BodyPlace (*)(ServerState&, const Request&);

struct Route {
  const char* method;  // GET, POST, PUT or DELETE
  const char* path;    // literal segments and at most one "{placeholder}"
  Handler handler;     // exactly one of handler and waiting is set
  WaitingHandler waiting;
  Access access;
  Budget budget;
  int dumpLine;  // line of the route in the --dump-routes output, from 1
  // Where a whole-file body is written as it arrives; null for the routes
  // whose body is a small document or that take none.
  BodyFolder bodyFolder = nullptr;
  // Whether the route reads a small document from its body.
  bool takesDocument = false;

  std::uint64_t bodyLimit() const {
    if (bodyFolder) return kMaxFileBody;
    return takesDocument ? kMaxDocumentBody : 0;
  }
  // Whether the handler may change stored documents and so wait for their
  // locks: every route but a GET. Such a handler runs on a store worker,
  // never on an event loop.
  bool changesStore() const { return handler && std::string_view(method) != "GET"; }
};

// All routes in registration order: where patterns overlap, the more
// specific route comes first.
const std::vector<Route>& routeTable();

// The routes in the order of the --dump-routes output.
std::vector<const Route*> routesInDumpOrder();

// Whether a concrete request path fits a pattern: literal segments compare
// byte for byte and a placeholder takes one non-empty segment, which goes to
// params under the placeholder's name when given.
bool pathMatchesPattern(std::string_view path, std::string_view pattern,
                        std::map<std::string, std::string>* params = nullptr);

// What the table says of one request path (already percent-decoded).
struct RouteMatch {
  const Route* route = nullptr;  // the route of this method and path, if any
  std::map<std::string, std::string> params;
  std::string allowed;      // without a route: the methods the path has ("GET, POST"), or empty
  bool publicPath = false;  // without a route: a kPublic route has this path
};
RouteMatch matchRoute(std::string_view method, std::string_view path);

// One "%s %s\n" line per route (method, path pattern) in dump order.
void printRouteList(std::FILE* out);

}  // namespace server
