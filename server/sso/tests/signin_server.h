// A running quillbeckd for the sign-in tests that go through the real
// server: a fresh data directory with an admin, and requests to it.
#pragma once

#include <gtest/gtest.h>
#include <qbtest/qbtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server_harness.h"

namespace ssotest {

class SigninServerTest : public ::testing::Test {
 protected:
  // Starts quillbeckd on a fresh data directory with an admin; the
  // rate budgets are on unless rateLimit is false. With tls it serves HTTPS
  // with a certificate for 127.0.0.1 made here, which call() trusts. Test
  // flags make it the test build of the server.
  void start(bool rateLimit, bool tls = false, std::vector<std::string> testFlags = {}) {
    data_ = (temp_.path() / "data").string();
    admin_ = qbserver::mintToken(data_, "root", "admin");
    qbserver::Server::Options options;
    options.dataDir = data_;
    if (!rateLimit) options.args = {"--rate-limit", "off"};
    options.testFlags = std::move(testFlags);
    if (tls) {
      cert_ = (temp_.path() / "cert.pem").string();
      const std::string key = (temp_.path() / "key.pem").string();
      const qbtest::RunResult made =
          qbtest::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                       "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                       "-keyout", key, "-out", cert_});
      ASSERT_EQ(made.exitCode, 0) << made.err;
      options.tls = true;
      options.tlsCert = cert_;
      options.tlsKey = key;
    }
    server_ = std::make_unique<qbserver::Server>(std::move(options));
  }

  // path is a path of the server or a whole URL.
  qbserver::HttpResult call(const std::string& method, const std::string& path,
                            const std::string& body = "", const std::string& token = "",
                            std::vector<std::string> headers = {}) {
    qbserver::HttpRequest request;
    request.method = method;
    request.url = path.rfind("http", 0) == 0 ? path : server_->url(path);
    request.body = body;
    request.caFile = cert_;
    request.headers = std::move(headers);
    if (!token.empty()) request.headers.push_back("Authorization: Bearer " + token);
    return qbserver::http(request);
  }

  qbtest::TempDir temp_{"sso-http"};
  std::string data_, admin_;
  std::string cert_;  // the certificate of a server that serves HTTPS
  std::unique_ptr<qbserver::Server> server_;
};

}  // namespace ssotest
