/*
 * Runs the HTTP or HTTPS server on RESTinio and blocks the caller while it serves. Each request
 * passes a chain of two steps: guardStep builds the Request, stores it in the request's own slot
 * and lets the guard answer or pass it on, then the router built from routeTable() calls the
 * handler with that same Request. Answers go back through a callback that sends at most once,
 * whichever thread calls it. One io_context, run by the calling thread and a pool, carries the
 * connections and a periodic tick.
 */
#include "http_listener.h"

// The router matches its patterns with PCRE2 (8-bit code units).
#define PCRE2_CODE_UNIT_WIDTH 8
#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <restinio/all.hpp>
#include <restinio/router/pcre2_regex_engine.hpp>
#include <restinio/sync_chain/fixed_size.hpp>
#include <restinio/tls.hpp>
#include <thread>
#include <vector>

#include "http_types.h"
#include "request_guard.h"
#include "route_table.h"
#include "store.h"

namespace server {

namespace {

// Every request carries the Request that the guard built, so that the
// handler gets the same one (with the user the guard looked up).
struct RequestSlot {
  // Empty until guardStep fills it, since RESTinio creates the slot before any handler has seen
  // the request.
  std::optional<Request> request;
};

// RESTinio asks for the type data_t and for make_within, which has to construct the object inside
// the buffer it is given; hence the placement new and no allocation here.
struct RequestSlotFactory {
  using data_t = RequestSlot;
  void make_within(restinio::extra_data_buffer_t<data_t> buffer) { new (buffer.get()) data_t{}; }
};

using Handle = restinio::generic_request_handle_t<RequestSlot>;
using Chain = restinio::sync_chain::fixed_size_chain_t<2, RequestSlotFactory>;

// The default traits, unlike RESTinio's single-thread ones, protect a connection with a strand,
// which is needed because runServer lets several threads run one io_context.
struct PlainTraits : public restinio::default_traits_t {
  using extra_data_factory_t = RequestSlotFactory;
  using request_handler_t = Chain;
};

// Must name the same slot factory and chain as PlainTraits, because guardStep and the router take
// one Handle type for both kinds of server.
struct TlsTraits : public restinio::default_tls_traits_t {
  using extra_data_factory_t = RequestSlotFactory;
  using request_handler_t = Chain;
};

using Router = restinio::router::generic_express_router_t<restinio::router::pcre2_regex_engine_t<>,
                                                          RequestSlotFactory>;

// Supplies only the text of the status line. A code that is not listed, such as 418, is still sent
// with its number and the phrase "Status".
const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The content type of a file answer without one, from its name's extension.
const char* contentTypeForFile(const std::string& name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".json", "application/json"}, {".txt", "text/plain"},      {".html", "text/html"},
      {".htm", "text/html"},         {".css", "text/css"},        {".js", "text/javascript"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".svg", "image/svg+xml"},   {".xml", "application/xml"},
      {".zip", "application/zip"},   {".pdf", "application/pdf"},
  };
  // Only the last extension counts: "a.tar.gz" gives ".gz", which is not listed and ends as
  // application/octet-stream, while "REPORT.PDF" is lowered to ".pdf" and found.
  std::string ext = std::filesystem::path(name).extension().string();
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [suffix, type] : kTypes) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

// Takes the Response by value so that its body can be moved out. A filePath takes precedence: when
// it is set, the body text is not sent.
void sendResponse(const Handle& req, Response r) {
  try {
    auto builder = req->create_response(restinio::http_status_line_t{
        restinio::http_status_code_t{static_cast<std::uint16_t>(r.status)},
        reasonPhrase(r.status)});
    for (auto& [name, value] : r.headers) builder.append_header(name, value);
    if (!r.filePath.empty()) {
      auto file = restinio::sendfile(r.filePath);
      // A large file can take longer than the one minute that applyCommonSettings allows for
      // writing a response, so the file gets a limit of its own.
      file.timelimit(std::chrono::hours(2));
      builder.append_header(restinio::http_field::content_type,
                            r.contentType.empty() ? contentTypeForFile(r.filePath) : r.contentType);
      if (!r.attachmentName.empty()) {
        builder.append_header(restinio::http_field::content_disposition,
                              "attachment; filename=\"" + r.attachmentName + "\"");
      }
      builder.set_body(std::move(file));
    } else {
      // An answer without a content type, such as one with no body, is sent without that header;
      // only file answers have a type guessed for them.
      if (!r.contentType.empty()) {
        builder.append_header(restinio::http_field::content_type, r.contentType);
      }
      builder.set_body(std::move(r.body));
    }
    builder.done();
  } catch (const std::exception&) {
    // The file of a file answer could not be opened, or the connection is
    // gone; answer with an error when the connection still takes one.
    if (!r.filePath.empty()) {
      r.filePath.clear();
      Response failure = jsonError(500, "could not read file");
      try {
        auto builder = req->create_response(
            restinio::http_status_line_t{restinio::http_status_code_t{500}, reasonPhrase(500)});
        builder.append_header(restinio::http_field::content_type, failure.contentType);
        builder.set_body(std::move(failure.body));
        builder.done();
      } catch (const std::exception&) {
      }
    }
  }
}

// Copies method, target, headers and peer address, but passes the body as a pointer into the
// RESTinio request. The result must therefore not be used after that request is gone.
Request makeRequest(const Handle& req) {
  Request::Parts parts;
  parts.method = std::string(req->header().method().c_str());
  parts.target = req->header().request_target();
  req->header().for_each_field([&parts](const restinio::http_header_field_t& field) {
    std::string name = field.name();
    // Header names are case-insensitive in HTTP, so they are stored in lower case and have to be
    // looked up that way.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Repeated fields are joined in the order they arrive: "X-Forwarded-For: a" followed by
    // "X-Forwarded-For: b" becomes "a, b". The right-most entry is then still the one that came
    // last.
    auto [it, inserted] = parts.headers.emplace(name, field.value());
    if (!inserted) it->second += ", " + field.value();
  });
  parts.peerAddress = req->remote_endpoint().address().to_string();
  // No keep-alive reference: the request owns this object through its slot,
  // and the answer callback keeps the request alive until it is sent.
  return Request(std::move(parts), &req->body());
}

// An answer callback that sends at most once, from whatever thread calls it.
struct AnswerState {
  // Holding the handle keeps the request, its slot and its body alive for as long as some copy of
  // the answer callback exists.
  Handle req;
  // Atomic because two threads may try to answer the same request.
  std::atomic<bool> sent{false};
};

Answer makeAnswer(const std::shared_ptr<AnswerState>& state) {
  return [state](Response r) {
    // exchange sets the flag and returns its old value in one step, so exactly one caller sees
    // false and sends; later answers are dropped.
    if (state->sent.exchange(true)) return;
    sendResponse(state->req, std::move(r));
  };
}

// "{name}" placeholders become the router's ":name" parameters.
std::string expressPattern(const std::string& pattern, std::string* placeholder) {
  // "/api/builds/{id}/files" becomes "/api/builds/:id/files" and placeholder becomes "id". A
  // pattern without braces is copied and leaves placeholder as it was. With two placeholders only
  // the last name would be kept, which is why a pattern may have at most one.
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      std::size_t close = pattern.find('}', i);
      *placeholder = pattern.substr(i + 1, close - i - 1);
      out += ":" + *placeholder;
      // Jumps to the closing brace; the loop's own increment then steps past it.
      i = close;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

// Whatever is not GET, POST or PUT becomes DELETE. That is right for the four methods a Route may
// have; a fifth one needs a branch here.
restinio::http_method_id_t methodId(const std::string& method) {
  if (method == "GET") return restinio::http_method_get();
  if (method == "POST") return restinio::http_method_post();
  if (method == "PUT") return restinio::http_method_put();
  return restinio::http_method_delete();
}

// Registers the rows in table order, which is also the order in which the router tries them, so a
// specific pattern must come before a general one that overlaps it.
std::shared_ptr<Router> buildRouter() {
  auto router = std::make_shared<Router>();
  // Strict makes a trailing slash count and sensitive makes letter case count, which keeps the
  // router in line with pathMatchesPattern.
  const auto options = restinio::path2regex::options_t{}.strict(true).sensitive(true);
  for (const Route& route : routeTable()) {
    std::string placeholder;
    std::string pattern = expressPattern(route.path, &placeholder);
    Handler handler = route.handler;
    router->add_handler(
        methodId(route.method), pattern, options,
        [handler, placeholder](const Handle& req, restinio::router::route_params_t params) {
          std::map<std::string, std::string> values;
          // The route parameter is a view, so its text is copied into a string that the Request
          // can keep.
          if (!placeholder.empty()) values[placeholder] = std::string(params[placeholder]);
          auto state = std::make_shared<AnswerState>();
          state->req = req;
          Answer answer = makeAnswer(state);
          // Normally filled by guardStep already, and reused so that what the guard wrote into the
          // Request reaches the handler. It is built here only if the slot is still empty.
          std::optional<Request>& slot = req->extra_data().request;
          if (!slot) slot.emplace(makeRequest(req));
          slot->setParams(std::move(values));
          try {
            handler(*slot, answer);
          } catch (const std::exception&) {
            // If the handler had already answered before it threw, the shared sent flag drops this
            // second answer.
            answer(jsonError(500, "could not handle the request"));
          }
          return restinio::request_accepted();
        });
  }
  router->non_matched_request_handler([](const Handle& req) {
    // Tells an unknown path from a known path with the wrong method: an empty list gives 404, any
    // other gives 405 with the list in the Allow header.
    std::string methods = methodsForPath(req->header().path());
    Response r =
        methods.empty() ? jsonError(404, "not found") : jsonError(405, "method not allowed");
    if (!methods.empty()) r.headers.emplace_back("Allow", methods);
    sendResponse(req, std::move(r));
    return restinio::request_accepted();
  });
  return router;
}

// First step of the chain. request_not_handled passes the request on to the router;
// request_accepted ends the chain here, because the guard has answered or will do so through its
// callback.
restinio::request_handling_status_t guardStep(const Handle& req) {
  bool proceed = false;
  auto state = std::make_shared<AnswerState>();
  state->req = req;
  try {
    req->extra_data().request.emplace(makeRequest(req));
    // The continuation writes to a local variable by reference, so the guard must call it before
    // it returns or not at all.
    requestGuard(*req->extra_data().request, makeAnswer(state), [&proceed] { proceed = true; });
  } catch (const std::exception&) {
    // Uses the same state as the guard's callback, so an answer the guard sent before throwing is
    // not followed by a second one.
    makeAnswer(state)(jsonError(500, "could not handle the request"));
    return restinio::request_accepted();
  }
  return proceed ? restinio::request_not_handled() : restinio::request_accepted();
}

// A template because the plain and the TLS server have different settings types; what only TLS
// needs is added afterwards by configure.
template <typename Settings>
void applyCommonSettings(Settings& s, const ListenerSettings& settings) {
  asio::error_code ec;
  asio::ip::address address = asio::ip::make_address(settings.bind, ec);
  if (!ec) {
    s.address(address);
    // The protocol has to match the address family, since RESTinio assumes IPv4 unless told
    // otherwise.
    s.protocol(address.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4());
  } else {
    // Text that does not parse as an IP address is handed to RESTinio as it is, with the protocol
    // left at its default.
    s.address(settings.bind);
  }
  s.port(settings.port);
  s.buffer_size(64 * 1024);
  // The whole of a large upload has to arrive within this time.
  s.read_next_http_message_timelimit(std::chrono::minutes(15));
  s.write_http_response_timelimit(std::chrono::minutes(1));
  // Handlers may wait on a bucket or write a large upload to disk.
  s.handle_request_timeout(std::chrono::minutes(15));
  // With threads at 0 this still gives one pending accept, in line with runServer, where the
  // calling thread runs the loop in any case.
  s.concurrent_accepts_count(std::max<std::size_t>(1, settings.threads));
  s.incoming_http_msg_limits(
      restinio::incoming_http_msg_limits_t{}.max_body_size(settings.maxBodySize));
  auto router = buildRouter();
  // The order is fixed: the guard runs first, then the router. The lambda holds the shared
  // pointer, so the router lives as long as the server's handler does.
  s.request_handler(guardStep, [router](const Handle& req) { return (*router)(req); });
}

// Returns false, with the reason in err when one is given, if the settings are refused or the port
// cannot be opened. Otherwise it stays in the event loop until that ends.
template <typename Traits, typename Configure>
bool runServer(const ListenerSettings& settings, Configure&& configure, std::string* err) {
  asio::io_context ioc;
  std::unique_ptr<restinio::http_server_t<Traits>> httpServer;
  try {
    httpServer = std::make_unique<restinio::http_server_t<Traits>>(
        restinio::external_io_context(ioc), [&](auto& s) {
          applyCommonSettings(s, settings);
          configure(s);
        });
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return false;
  }

  std::exception_ptr openFailure;
  // Opening is only queued here and happens once the loop runs, so a failure cannot be returned
  // directly. It is stored, and stopping the io_context lets all threads come back to report it.
  httpServer->open_async([] {},
                         [&](std::exception_ptr failure) {
                           openFailure = failure;
                           ioc.stop();
                         });

  asio::steady_timer timer(ioc);
  // arm refers to itself and to the timer by reference; both outlive the callbacks because this
  // function joins all threads before it returns.
  std::function<void()> arm = [&] {
    timer.expires_after(settings.tickPeriod);
    timer.async_wait([&](const asio::error_code& ec) {
      if (ec) return;
      if (settings.tick) settings.tick();
      // The next wait starts only after the tick has returned, so ticks never overlap and a slow
      // one delays the next. The pending wait also keeps the io_context from running out of work.
      arm();
    });
  };
  arm();

  auto runLoop = [&ioc] {
    while (true) {
      try {
        ioc.run();
        // A normal return of run means the loop was stopped or has no work left, so the thread
        // ends. After an exception run may simply be called again, without a restart.
        return;
      } catch (const std::exception&) {
        // A failure inside one request must not take the server down.
      }
    }
  };
  std::vector<std::thread> pool;
  // Counting starts at 1 because the calling thread is one of the workers: with threads at 4,
  // three are created here, and with 0 or 1 none.
  for (std::size_t i = 1; i < settings.threads; ++i) pool.emplace_back(runLoop);
  runLoop();
  // Joining comes before openFailure is read, so no other thread can still be writing it.
  for (std::thread& t : pool) t.join();

  if (openFailure) {
    try {
      // Rethrowing is the way to reach the message inside an exception_ptr.
      std::rethrow_exception(openFailure);
    } catch (const std::exception& e) {
      if (err) *err = e.what();
    }
    return false;
  }
  return true;
}

}  // namespace

// An empty tlsCert selects plain HTTP. Otherwise the certificate and key are loaded first, so a
// bad file is reported before a port is opened.
bool serveHttp(const ListenerSettings& settings, std::string* err) {
  if (settings.tlsCert.empty()) {
    return runServer<PlainTraits>(
        settings, [](auto&) {}, err);
  }
  asio::ssl::context tls(asio::ssl::context::tls_server);
  try {
    // With SSL 2, SSL 3, TLS 1.0 and TLS 1.1 switched off, a client has to speak TLS 1.2 or newer.
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    tls.use_certificate_chain_file(settings.tlsCert);
    tls.use_private_key_file(settings.tlsKey, asio::ssl::context::pem);
  } catch (const std::exception& e) {
    if (err) *err = std::string("cannot load the TLS certificate or key: ") + e.what();
    return false;
  }
  // The context is moved into the settings, which works because runServer calls configure once,
  // while it constructs the server.
  return runServer<TlsTraits>(
      settings, [&tls](auto& s) { s.tls_context(std::move(tls)); }, err);
}

}  // namespace server
