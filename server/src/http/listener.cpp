#include "http/listener.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <restinio/all.hpp>
#include <restinio/tls.hpp>
#include <thread>
#include <vector>

#include "http/guard.h"
#include "http/http_types.h"
#include "http/route_table.h"
#include "server_state.h"

namespace server {

namespace {

using Handle = restinio::request_handle_t;

struct PlainTraits : public restinio::default_traits_t {};
struct TlsTraits : public restinio::default_tls_traits_t {};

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
  std::string ext = std::filesystem::path(name).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [suffix, type] : kTypes) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

void sendResponse(const Handle& req, Response r) {
  try {
    auto builder = req->create_response(restinio::http_status_line_t{
        restinio::http_status_code_t{static_cast<std::uint16_t>(r.status)},
        reasonPhrase(r.status)});
    for (auto& [name, value] : r.headers) builder.append_header(name, value);
    if (!r.filePath.empty()) {
      auto file = restinio::sendfile(r.filePath);
      file.timelimit(std::chrono::hours(2));
      builder.append_header(restinio::http_field::content_type,
                            r.contentType.empty() ? contentTypeForFile(r.filePath) : r.contentType);
      if (!r.attachmentName.empty()) {
        builder.append_header(restinio::http_field::content_disposition,
                              "attachment; filename=\"" + r.attachmentName + "\"");
      }
      builder.set_body(std::move(file));
    } else {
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

Request makeRequest(const Handle& req) {
  Request::Parts parts;
  parts.method = std::string(req->header().method().c_str());
  parts.target = req->header().request_target();
  req->header().for_each_field([&parts](const restinio::http_header_field_t& field) {
    std::string name = field.name();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto [it, inserted] = parts.headers.emplace(name, field.value());
    if (!inserted) it->second += ", " + field.value();
  });
  parts.peerAddress = req->remote_endpoint().address().to_string();
  // The request handle keeps the body alive, and every answer callback
  // holds the handle until the answer is sent.
  return Request(std::move(parts), &req->body(), req);
}

// An answer callback that sends at most once, from whatever thread calls it.
struct AnswerState {
  Handle req;
  std::atomic<bool> sent{false};
};

Answer makeAnswer(const std::shared_ptr<AnswerState>& state) {
  return [state](Response r) {
    if (state->sent.exchange(true)) return;
    sendResponse(state->req, std::move(r));
  };
}

// Answers one request: its path decoded, its route looked up in the table,
// the guard's decision taken from that row, then the row's handler.
void serveRequest(ServerState& state, const Handle& req) {
  auto answerState = std::make_shared<AnswerState>();
  answerState->req = req;
  Answer answer = makeAnswer(answerState);
  try {
    Request request = makeRequest(req);
    std::string path;
    if (!decodeRequestPath(request.path(), path)) {
      answer(jsonError(400, "malformed percent-encoding in the request path"));
      return;
    }
    RouteMatch match = matchRoute(request.method(), path);
    Response refusal;
    if (!admitRequest(state, request, match, refusal)) {
      answer(std::move(refusal));
      return;
    }
    if (!match.route) {
      Response r = match.allowed.empty() ? jsonError(404, "not found")
                                         : jsonError(405, "method not allowed");
      if (!match.allowed.empty()) r.headers.emplace_back("Allow", match.allowed);
      answer(std::move(r));
      return;
    }
    request.setParams(std::move(match.params));
    if (match.route->handler) {
      answer(match.route->handler(state, request));
    } else {
      match.route->waiting(state, request, answer);
    }
  } catch (const std::exception&) {
    answer(jsonError(500, "could not handle the request"));
  }
}

template <typename Settings>
void applyCommonSettings(ServerState& state, Settings& s, const ListenerSettings& settings) {
  s.request_handler([&state](const Handle& req) {
    serveRequest(state, req);
    return restinio::request_accepted();
  });
  asio::error_code ec;
  asio::ip::address address = asio::ip::make_address(settings.bind, ec);
  if (!ec) {
    s.address(address);
    s.protocol(address.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4());
  } else {
    s.address(settings.bind);
  }
  s.port(settings.port);
  s.buffer_size(64 * 1024);
  // The whole of a large upload has to arrive within this time.
  s.read_next_http_message_timelimit(std::chrono::minutes(15));
  s.write_http_response_timelimit(std::chrono::minutes(1));
  // Handlers may wait on a bucket or write a large upload to disk.
  s.handle_request_timeout(std::chrono::minutes(15));
  s.concurrent_accepts_count(std::max<std::size_t>(1, settings.threads));
  s.incoming_http_msg_limits(
      restinio::incoming_http_msg_limits_t{}.max_body_size(settings.maxBodySize));
}

template <typename Traits, typename Configure>
bool runServer(ServerState& state, const ListenerSettings& settings, Configure&& configure,
               std::string* err) {
  asio::io_context ioc;
  std::unique_ptr<restinio::http_server_t<Traits>> httpServer;
  try {
    httpServer = std::make_unique<restinio::http_server_t<Traits>>(
        restinio::external_io_context(ioc), [&](auto& s) {
          applyCommonSettings(state, s, settings);
          configure(s);
        });
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return false;
  }

  std::exception_ptr openFailure;
  httpServer->open_async([] {},
                         [&](std::exception_ptr failure) {
                           openFailure = failure;
                           ioc.stop();
                         });

  asio::steady_timer timer(ioc);
  std::function<void()> arm = [&] {
    timer.expires_after(settings.tickPeriod);
    timer.async_wait([&](const asio::error_code& ec) {
      if (ec) return;
      if (settings.tick) settings.tick();
      arm();
    });
  };
  arm();

  auto runLoop = [&ioc] {
    while (true) {
      try {
        ioc.run();
        return;
      } catch (const std::exception&) {
        // A failure inside one request must not take the server down.
      }
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t i = 1; i < settings.threads; ++i) pool.emplace_back(runLoop);
  runLoop();
  for (std::thread& t : pool) t.join();

  if (openFailure) {
    try {
      std::rethrow_exception(openFailure);
    } catch (const std::exception& e) {
      if (err) *err = e.what();
    }
    return false;
  }
  return true;
}

}  // namespace

bool serveHttp(ServerState& state, const ListenerSettings& settings, std::string* err) {
  if (settings.tlsCert.empty()) {
    return runServer<PlainTraits>(
        state, settings, [](auto&) {}, err);
  }
  asio::ssl::context tls(asio::ssl::context::tls_server);
  try {
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    tls.use_certificate_chain_file(settings.tlsCert);
    tls.use_private_key_file(settings.tlsKey, asio::ssl::context::pem);
  } catch (const std::exception& e) {
    if (err) *err = std::string("cannot load the TLS certificate or key: ") + e.what();
    return false;
  }
  return runServer<TlsTraits>(
      state, settings, [&tls](auto& s) { s.tls_context(std::move(tls)); }, err);
}

}  // namespace server
