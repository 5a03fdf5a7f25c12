// The HTTP API: every route with its method, path pattern and handler, in the
// order the routes are registered, and the route list that --dump-routes
// prints in an order of its own.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "http_types.h"

namespace server {

struct Route {
  const char* method;  // GET, POST, PUT or DELETE
  const char* path;    // literal segments and at most one "{placeholder}"
  Handler handler;
  int dumpLine;  // line of the route in the --dump-routes output, from 1
};

// All routes in registration order.
const std::vector<Route>& routeTable();

// The routes in the order of the --dump-routes output.
std::vector<const Route*> routesInDumpOrder();

// Whether a concrete request path fits a pattern: literal segments compare
// byte for byte and a placeholder takes one non-empty segment.
bool pathMatchesPattern(std::string_view path, std::string_view pattern);

// The methods registered for the patterns that fit the path ("GET, POST"),
// empty when no route has such a path.
std::string methodsForPath(std::string_view path);

// One "%s %s\n" line per route (method, path pattern) in dump order.
void printRouteList(std::FILE* out);

}  // namespace server
