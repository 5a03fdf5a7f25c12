/*
 * Answers the requests about the server itself: the API description, the page that renders it, the
 * landing page and the version. The three pages are text fixed at build time, so one function for
 * each builds the body on its first call and keeps it in a static. The string accessors and the
 * handlers both go through that function and so give out the same bytes. The version answer is the
 * exception: it is made for each request, as it takes in the challenge from the query.
 */
#include "routes/meta_pages.h"

#include "records/api_records.h"
#include "server_state.h"
#include "store/server_identity.h"

// Build settings (server/CMakeLists.txt): where the documentation page loads
// its viewer from, pinned to one version by its integrity hash, and the
// product's web site linked from the landing page.
#ifndef QB_REDOC_URL
#error "QB_REDOC_URL must be defined by the build"
#endif
#ifndef QB_REDOC_INTEGRITY
#error "QB_REDOC_INTEGRITY must be defined by the build"
#endif
#ifndef QB_PRODUCT_SITE
#error "QB_PRODUCT_SITE must be defined by the build"
#endif

namespace server {

// The description's text with plain line feeds; generated at build time
// from openapi.yaml.
extern const char kOpenApiText[];

namespace {

// Every page is made once and then sent from the same buffer by every answer.
using Page = std::shared_ptr<const KeptBody>;

// Static initialization runs the lambda once, even when several threads make the first call
// together; the others wait until the body is ready. Later calls copy just the shared pointer.
Page openApiPage() {
  static const Page document = [] {
    std::string out;
    // The loop ends at the first zero byte, so the description cannot contain one.
    for (const char* p = kOpenApiText; *p; ++p) {
      // Puts a CR before each LF: a text of "a", LF, "b" (3 bytes) becomes 4 bytes. The source
      // must hold plain line feeds, since CR LF would come out as CR CR LF.
      if (*p == '\n') out.push_back('\r');
      out.push_back(*p);
    }
    return std::make_shared<const KeptBody>(std::move(out));
  }();
  return document;
}

Page docsHtml() {
  // The compiler joins the adjacent literals, so both settings must be string literals, and they
  // land in the attributes without HTML escaping. A browser runs the script only when its bytes
  // match the integrity hash: a new viewer URL needs its new hash too. For a script from another
  // origin that check also needs the crossorigin attribute.
  static const Page page = std::make_shared<const KeptBody>(
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Quillbeck API</title>\n"
      "<style>body { margin: 0; padding: 0; }</style>\n"
      "</head>\n"
      "<body>\n"
      "<redoc spec-url=\"/api/openapi.yaml\"></redoc>\n"
      "<script src=\"" QB_REDOC_URL "\" integrity=\"" QB_REDOC_INTEGRITY
      "\" crossorigin=\"anonymous\"></script>\n"
      "<noscript>JavaScript (and internet access for the viewer script) is needed<br>\n"
      "to render this page - the raw API description is at /api/openapi.yaml.</noscript>\n"
      "</body>\n"
      "</html>\n");
  return page;
}

Page landingHtml() {
  static const Page page = std::make_shared<const KeptBody>(
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Quillbeck server</title>\n"
      "<style>\n"
      "html, body { height: 100%; margin: 0; }\n"
      "body {\n"
      "  display: flex; align-items: center; justify-content: center;\n"
      "  background: radial-gradient(ellipse at 50% 30%, #16294d 0%, rgba(22, 41, 77, 0) 60%),\n"
      "              linear-gradient(180deg, #0a1020 0%, #060a14 100%);\n"
      "  background-attachment: fixed;\n"
      "  font-family: system-ui, -apple-system, \"Segoe UI\", Roboto, \"Helvetica Neue\", Arial,"
      " sans-serif;\n"
      "  color: #dce7f5;\n"
      "}\n"
      ".block { text-align: center; padding: 2rem; }\n"
      ".mark {\n"
      "  width: 64px; height: 64px; border-radius: 50%; margin: 0 auto 1.5rem;\n"
      "  display: flex; align-items: center; justify-content: center;\n"
      "  background: linear-gradient(135deg, #2b6b80, #1F4E5F);\n"
      "  box-shadow: 0 0 28px rgba(43, 107, 128, 0.55);\n"
      "  color: #eaf7fb; font-weight: bold; font-size: 30px;\n"
      "}\n"
      "h1 { font-size: 1.6rem; margin: 0 0 0.75rem; }\n"
      "p { color: #8fa3bf; max-width: 44ch; margin: 0 auto 1.5rem; line-height: 1.5; }\n"
      ".links { display: flex; gap: 1.5rem; justify-content: center; }\n"
      "a { color: #9fd8e8; text-decoration: none; }\n"
      "a:hover { color: #c9eef8; }\n"
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<main class=\"block\">\n"
      "<div class=\"mark\">Q</div>\n"
      "<h1>This is a Quillbeck server.</h1>\n"
      "<p>It delivers software to the machines subscribed to it, through the\n"
      "Quillbeck client &mdash; there is nothing to browse here.</p>\n"
      "<div class=\"links\">\n"
      "<a href=\"" QB_PRODUCT_SITE
      "\">What is Quillbeck?</a>\n"
      "<a href=\"/api/docs\">API reference</a>\n"
      "</div>\n"
      "</main>\n"
      "</body>\n"
      "</html>\n");
  return page;
}

}  // namespace

// The pointer returned here is a temporary; the static one inside openApiPage() keeps the body, so
// the reference outlives this call. The same holds for the two accessors below.
const std::string& openApiDocument() { return openApiPage()->text(); }

const std::string& docsPage() { return docsHtml()->text(); }

const std::string& landingPage() { return landingHtml()->text(); }

Response handleOpenApi(ServerState&, const Request&) {
  return sharedAnswer(openApiPage(), "text/plain; charset=utf-8");
}

Response handleDocsPage(ServerState&, const Request&) {
  return sharedAnswer(docsHtml(), "text/html; charset=utf-8");
}

// The identity part depends on the challenge that the request sends, so this answer cannot come
// from a shared buffer as the pages do.
Response handleVersion(ServerState& state, const Request& request) {
  Json::Value version = versionRecord();
  stateIdentity(state.identity, request.query(kIdentityChallengeQuery), version);
  return jsonResponse(version);
}

Response handleLandingPage(ServerState&, const Request&) {
  return sharedAnswer(landingHtml(), "text/html; charset=utf-8");
}

}  // namespace server
