/*
 * Surrounds client tests with real processes, sockets and files, then waits for a sync to end.
 * TestListener runs an accept loop on its own thread and shares the recorded requests with the
 * test thread under a mutex. Team mints its admin token into a data folder before it starts the
 * server on that folder, and publish() and pushVarn() then reach the server with that token.
 * runSync() turns the Syncer's signals into one SyncOutcome by spinning a local event loop until
 * an end signal or the timeout. The remaining helpers read and write configuration documents and
 * file trees.
 */
#include "client_testing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QEventLoop>
#include <QJsonDocument>
#include <QTimer>
#include <cstdlib>

#include "quillbeck/plain_http_consent.h"

namespace qbclient {

// Sets the variable for the whole process, replacing any earlier value. It names the "cfg"
// subfolder of the temporary folder, which this constructor does not create.
ConfigDir::ConfigDir() { ::setenv("QUILLBECK_CONFIG_DIR", dir().toUtf8().constData(), 1); }

// Removes the variable instead of restoring an earlier value, so two of these objects must not
// overlap: the first to go would take the setting away from the other.
ConfigDir::~ConfigDir() { ::unsetenv("QUILLBECK_CONFIG_DIR"); }

void ConfigDir::write(const std::string& text) const { qbtest::writeFile(str(file()), text); }

int closedPort() { return qbtest::refusedLoopbackPort(); }

std::string compact(const QJsonObject& o) {
  return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

int modeOf(const QString& path) {
  struct stat st {};
  if (::stat(path.toUtf8().constData(), &st) != 0) return 0;
  // Masks off the file type bits: a regular file with st_mode 0100600 gives 0600.
  return st.st_mode & 0777;
}

quillbeck::SendableToken sendable(const QString& server, const QString& token) {
  // A withheld token becomes a default-constructed SendableToken, so callers get a value either
  // way.
  return quillbeck::PlainHttpConsent().release(server, token).value_or(quillbeck::SendableToken());
}

TestListener::TestListener(Handler handler) : handler_(std::move(handler)) {
  // The socket listens and port_ is set before the thread starts, because serve() polls fd_ at
  // once and url() reads port_ without a lock.
  fd_ = qbtest::listenOnLoopback(&port_, 16);
  thread_ = std::thread([this] { serve(); });
}

// The flag must be set before the join, or serve() would never return. After the join no other
// thread uses held_ or fd_, so both can be closed without the mutex.
TestListener::~TestListener() {
  stopping_ = true;
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(fd_);
}

// Returns a copy made under the lock, since the listener thread may append while the test looks at
// the list.
std::vector<std::string> TestListener::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::string TestListener::answer(int status, const std::string& body,
                                 const std::string& contentType) {
  static const std::map<int, std::string> reasons = {
      {200, "OK"},          {204, "No Content"},           {302, "Found"},
      {400, "Bad Request"}, {401, "Unauthorized"},         {403, "Forbidden"},
      {404, "Not Found"},   {500, "Internal Server Error"}};
  const auto reason = reasons.find(status);
  // answer(404, "{}") starts with "HTTP/1.1 404 Not Found" and carries "Content-Length: 2". A
  // status outside the table, such as 503, gets the reason "Status".
  return "HTTP/1.1 " + std::to_string(status) + " " +
         (reason == reasons.end() ? std::string("Status") : reason->second) +
         "\r\nContent-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

void TestListener::serve() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms limit brings the loop back to check stopping_ even when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept(fd_, nullptr, nullptr);
    // Runs on this same thread, so a second client waits in the backlog until the first has been
    // answered or put on hold.
    if (client >= 0) handle(client);
  }
}

void TestListener::handle(int fd) {
  std::string request;
  char buf[65536];
  std::size_t headEnd = std::string::npos;
  std::size_t want = 0;
  // Reads until the announced length is there, the peer closes, or the listener stops. In the last
  // two cases whatever has arrived, even a partial request, is still recorded and given to the
  // handler.
  while (!stopping_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
    // The head may come in several pieces, so the search repeats until the blank line is found;
    // after that want stays fixed.
    if (headEnd == std::string::npos) {
      headEnd = request.find("\r\n\r\n");
      if (headEnd == std::string::npos) continue;
      std::string lower = request.substr(0, headEnd);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t cl = lower.find("content-length:");
      // Adds 4 for the blank line and skips the 15 characters of "content-length:". With headEnd
      // 100 and a length of 20, want is 124. Without the header the request counts as complete at
      // the end of its head.
      want = headEnd + 4 +
             (cl == std::string::npos ? 0 : std::strtoul(lower.c_str() + cl + 15, nullptr, 10));
    }
    if (request.size() >= want) break;
  }
  {
    // Recorded before the handler runs, so a client that has its reply can already find the
    // request in requests(). The lock ends with this block, which lets the handler itself call
    // requests().
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  const std::string reply = handler_(request);
  if (reply.empty()) {
    // The descriptor now belongs to held_ and is closed by the destructor; closing it here would
    // show the client a disconnect instead of silence.
    held_.push_back(fd);
    return;
  }
  std::size_t sent = 0;
  while (sent < reply.size()) {
    // MSG_NOSIGNAL keeps a client that has already hung up from killing the test process with
    // SIGPIPE. send() may take only part of the reply, hence the loop.
    ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

Team::Team() {
  data_ = (temp_.path() / "data").string();
  admin_ = qbserver::mintToken(data_, "root", "admin");
  server_ =
      std::make_unique<qbserver::Server>(std::vector<std::string>{"--rate-limit", "off"}, data_);
}

std::string Team::token(const std::string& user, const std::string& role) {
  // A user with that role made offline, and a token for it.
  return qbserver::mintToken(data_, user, role);
}

// Goes out with the admin token whatever the request, so it cannot show how the server treats
// other roles.
qbserver::HttpResult Team::call(const std::string& method, const std::string& path,
                                const std::string& body) {
  qbserver::HttpRequest request;
  request.method = method;
  request.url = server_->url(path);
  request.body = body;
  request.headers.push_back("Authorization: Bearer " + admin_);
  return qbserver::http(request);
}

// The order matters: files are uploaded first, then the build is finalised, then the channel is
// pointed at it. A failed ASSERT leaves only this function, so the calling test goes on unless it
// checks for the failure. Paths go into the query string as given.
void Team::publish(const std::string& channel, const std::string& build,
                   const std::map<std::string, std::string>& files) {
  call("POST", "/api/channels/" + channel);  // 409 when it exists already
  for (const auto& [path, bytes] : files) {
    qbserver::HttpResult r = call("PUT", "/api/builds/" + build + "/files?path=" + path, bytes);
    ASSERT_EQ(r.status, 200) << path << ": " << r.body;
  }
  qbserver::HttpResult fin = call("POST", "/api/builds/" + build + "/finalize");
  ASSERT_EQ(fin.status, 200) << fin.body;
  qbserver::HttpResult promoted =
      call("POST", "/api/channels/" + channel + "/promote?build=" + build);
  ASSERT_EQ(promoted.status, 200) << promoted.body;
}

void Team::pushVarn(const std::string& channel, const fs::path& folder) {
  qbtest::S3Server s3 = qbtest::motoServer();
  // The bucket and varn.json are made on the first push only; later pushes from the same Team go
  // to the same bucket.
  if (bucket_.empty()) {
    bucket_ = qbtest::makeBucket("qbclient");
    Json::Value settings(Json::objectValue);
    settings["endpoint"] = s3.endpoint;
    settings["region"] = s3.region;
    settings["bucket"] = bucket_;
    settings["access_key"] = "test";
    settings["secret_key"] = "test";
    qbserver::writeDocument(data_, "varn.json", settings);
  }
  // Endpoint, region, bucket and keys match those in varn.json, so the push tool and the server
  // look at the same storage.
  std::map<std::string, std::string> env = {{"VARN_S3_ENDPOINT", s3.endpoint},
                                            {"VARN_S3_REGION", s3.region},
                                            {"VARN_S3_BUCKET", bucket_},
                                            {"VARN_S3_KEY", "test"},
                                            {"VARN_S3_SECRET", "test"},
                                            {"VARN_CRYPT_KEY", ""},
                                            {"VARN_SIGN_KEY", ""},
                                            {"QUILLBECK_TOKEN", ""}};
  qbtest::RunResult pushed =
      qbtest::run({qbtest::inBuild(QUILLBECK_VARN_PATH), "push", folder.string(), channel,
                   "--force", "--register", server_->url(""), "--register-token", admin_},
                  env);
  ASSERT_EQ(pushed.exitCode, 0) << pushed.out << pushed.err;
}

SyncOutcome runSync(quillbeck::Syncer& syncer, const QJsonObject& subscription, bool force,
                    int timeoutMs) {
  SyncOutcome out;
  QEventLoop loop;
  QList<QMetaObject::Connection> links;
  links << QObject::connect(&syncer, &quillbeck::Syncer::progress,
                            [&](const QString& m) { out.progress << m; });
  links << QObject::connect(&syncer, &quillbeck::Syncer::progressPercent,
                            [&](int p) { out.percents.push_back(p); });
  links << QObject::connect(&syncer, &quillbeck::Syncer::finished,
                            [&](bool downloaded, const QString& m) {
                              out.end = "finished";
                              out.downloaded = downloaded;
                              out.message = m;
                              loop.quit();
                            });
  links << QObject::connect(&syncer, &quillbeck::Syncer::blocked,
                            [&](const QString& build, const QString& m) {
                              out.end = "blocked";
                              out.buildId = build;
                              out.message = m;
                              loop.quit();
                            });
  links << QObject::connect(&syncer, &quillbeck::Syncer::failed, [&](const QString& m) {
    out.end = "failed";
    out.message = m;
    loop.quit();
  });
  // With the loop as context, the timer is dropped if the loop is destroyed first. When it does
  // fire, out.end is still empty, which is how a caller recognises a timeout.
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  syncer.start(quillbeck::parseSubscription(subscription), force);
  // A sync may already end inside start(). Its quit() would then come before exec() and have no
  // effect, and the loop would run on until the timeout.
  if (out.end.empty()) loop.exec();
  // The lambdas refer to out and loop on this stack frame, while the Syncer belongs to the caller
  // and lives on. A later signal through a remaining link would touch dead objects.
  for (const auto& link : links) QObject::disconnect(link);
  return out;
}

QJsonArray configSubscriptions(const QJsonObject& config) {
  // A missing key or a value that is not an array gives an empty array.
  return config.value(QStringLiteral("subscriptions")).toArray();
}

QJsonObject subscription(const QString& name, const QString& server, const QString& channel,
                         const QString& dir, const QString& token) {
  QJsonObject sub;
  sub["name"] = name;
  sub["server"] = server;
  sub["channel"] = channel;
  sub["dir"] = dir;
  sub["token"] = token;
  return sub;
}

std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error_code forms end the walk instead of throwing, so a missing root gives an empty map.
  // Empty folders leave no trace in the result.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) {
      out[fs::relative(it->path(), root).generic_string()] = qbtest::readFile(it->path());
    }
  }
  return out;
}

void writeTree(const fs::path& root, const std::map<std::string, std::string>& files) {
  // Files already below root that are not in the map stay where they are.
  for (const auto& [path, bytes] : files) qbtest::writeFile(root / path, bytes);
}

}  // namespace qbclient
