/*
 * Starts a real server process for a test, sends it HTTP requests through libcurl and runs the
 * same program for one-shot commands. Constructing a Server picks a port, spawns the child and
 * returns once that child listens, so a test can send requests straight away; destroying it ends
 * the child. The get and send helpers fill an HttpRequest and pass it to http, which turns one
 * libcurl transfer into an HttpResult. VersionRaces::round builds on together to count how two
 * simultaneous writes end. mintToken, writeDocument and readDocument work on a data directory by
 * its path, with no need for a running Server.
 */
#include "server_harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <json/reader.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "qbtest/process.h"

extern char** environ;

namespace qbserver {

namespace {

// Tells whether something accepts TCP connections on the loopback port, not which process does;
// start() pairs it with listensOn for that. The connection is closed again without sending a byte.
bool canConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// libcurl may deliver a body in several pieces, so each one is appended. Returning a number other
// than size * count would make libcurl abort the transfer.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// libcurl calls this once per header line, the status line and the closing blank line included;
// lines without a colon are skipped. "Content-Type: text/html\r\n" is stored as "content-type"
// with the value "text/html". The split is at the first colon, so a value may hold colons itself,
// and a repeated name keeps its last value.
std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string line(data, size * count);
  std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    std::size_t first = value.find_first_not_of(" \t");
    std::size_t last = value.find_last_not_of(" \t\r\n");
    (*headers)[name] = first == std::string::npos ? "" : value.substr(first, last - first + 1);
  }
  return size * count;
}

}  // namespace

std::string programPath() { return qbtest::inBuild(QUILLBECKD_PATH); }
std::string testProgramPath() { return qbtest::inBuild(QUILLBECKD_TEST_PATH); }

qbtest::RunResult runProgram(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv = {programPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return qbtest::run(argv, env);
}

Server::Server() : Server(Options{}) {}

Server::Server(std::vector<std::string> args, std::string dataDir)
    : Server([&] {
        Options options;
        options.args = std::move(args);
        options.dataDir = std::move(dataDir);
        return options;
      }()) {}

Server::Server(Options options) : options_(std::move(options)) {
  // The temporary folder is made even when the caller names a data directory, because the server's
  // output and input files live in it.
  temp_ = std::make_unique<qbtest::TempDir>("qbserver");
  dataDir_ = options_.dataDir.empty() ? (temp_->path() / "data").string() : options_.dataDir;
  outPath_ = (temp_->path() / "server.out").string();
  start();
}

void Server::start() {
  // A port found closed can be taken by another process before the child binds it, so each attempt
  // picks a new port and starts a new child.
  for (int attempt = 0; attempt < 8; ++attempt) {
    port_ = qbtest::closedLoopbackPort();
    const std::string program = options_.testFlags.empty() ? programPath() : testProgramPath();
    // The order matters: a wrapper comes first and receives the rest as its arguments, then the
    // program, the test flags, the fixed options and last the caller's own arguments.
    std::vector<std::string> args = options_.wrapper;
    args.push_back(program);
    args.insert(args.end(), options_.testFlags.begin(), options_.testFlags.end());
    args.insert(args.end(),
                {"--bind", "127.0.0.1", "--port", std::to_string(port_), "--data-dir", dataDir_});
    if (options_.tls) {
      args.insert(args.end(), {"--tls-cert", options_.tlsCert, "--tls-key", options_.tlsKey});
    }
    args.insert(args.end(), options_.args.begin(), options_.args.end());
    qbtest::ChildOptions child;
    child.fds = {{1, outPath_, O_WRONLY | O_CREAT | O_TRUNC}, {2, "", 0, 1}};
    if (!options_.input.empty()) {
      const std::string inPath = (temp_->path() / "server.in").string();
      qbtest::writeFile(inPath, options_.input);
      child.fds.push_back({0, inPath, O_RDONLY});
    }
    // The child gets a copy of this process's environment with the entries from the options added
    // after it.
    child.env.emplace();
    for (char** e = environ; *e; ++e) child.env->emplace_back(*e);
    child.env->insert(child.env->end(), options_.env.begin(), options_.env.end());
    const pid_t pid = qbtest::startChild(args, child);
    if (pid < 0) throw std::runtime_error("cannot start " + program);
    pid_ = pid;

    // Until it listens or ends; the bound is for a server that hangs, not
    // for a slow machine.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      // The port must be this server's: another program may have taken it
      // meanwhile, and this server then ends.
      if (canConnect(port_) && qbtest::listensOn(pid_, port_)) return;
      int status = 0;
      // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended. That
      // call also reaps it, so pid_ is reset to keep later code from signalling a pid the system
      // may reuse.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;  // the port was taken meanwhile; try another one
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reached with a live pid when the deadline passed: the child is killed and reaped before the
    // next attempt starts another.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // No child is left at this point, which matters because the destructor does not run for a
  // constructor that throws.
  throw std::runtime_error("quillbeckd did not start listening: " + output());
}

Server::~Server() {
  // Waits without a time limit for the child to end, so the process is gone before the members,
  // temp_ among them, are destroyed.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool Server::running() const {
  if (pid_ <= 0) return false;
  int status = 0;
  // Zero means the child has not ended. A call that finds it ended reaps it, and later calls then
  // get -1, which also reads as not running.
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

std::string Server::url(const std::string& path) const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         path;
}

std::string Server::output() const { return qbtest::readFile(outPath_); }

Json::Value HttpResult::json() const {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(body.data(), body.data() + body.size(), &value, &errors)) return {};
  return value;
}

HttpResult http(const HttpRequest& request) {
  HttpResult result;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // Keeps libcurl from using signals for timeouts, which is needed because together() runs
  // transfers in several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.timeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  // CURLOPT_CUSTOMREQUEST changes just the method's name; without NOBODY libcurl would wait for a
  // body that a HEAD answer does not carry.
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    // libcurl does not copy these bytes, so request must outlive the transfer. The explicit size
    // lets a body hold NUL bytes and gives an empty POST or PUT a length of 0.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }
  curl_slist* list = nullptr;
  // A name with nothing after the colon removes that header; otherwise libcurl may announce a
  // larger body with "Expect: 100-continue" and pause for the server's reply.
  list = curl_slist_append(list, "Expect:");
  for (const std::string& h : request.headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (!request.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  } else {
    // The status stays 0 here, though headers and body may already hold what arrived before the
    // failure. The general text for the code is used when libcurl left no detail in the buffer.
    result.error = error[0] ? error : curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return result;
}

HttpResult get(const std::string& url, const std::string& token) { return send("GET", url, token); }

HttpResult send(const std::string& method, const std::string& url, const std::string& token,
                const std::vector<std::string>& headers) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = headers;
  if (!token.empty()) request.headers.push_back("Authorization: Bearer " + token);
  return http(request);
}

std::pair<HttpResult, HttpResult> together(const std::function<HttpResult()>& a,
                                           const std::function<HttpResult()>& b) {
  // Three arrivals are counted: both threads and the caller. Neither request starts before both
  // threads exist, and the results are read after the joins. An exception leaving a or b would end
  // the test process, since it would escape a thread.
  std::latch go(3);
  HttpResult ra, rb;
  std::thread ta([&] {
    go.arrive_and_wait();
    ra = a();
  });
  std::thread tb([&] {
    go.arrive_and_wait();
    rb = b();
  });
  go.arrive_and_wait();
  ta.join();
  tb.join();
  return {ra, rb};
}

// The counters add up over rounds. Answers 200 and 412 change none and return the first; 412 and
// 412 raise noneWon; 500 and 200 raise otherAnswers, yet still return the second.
std::optional<HttpResult> VersionRaces::round(const std::function<HttpResult()>& a,
                                              const std::function<HttpResult()>& b) {
  auto [ra, rb] = together(a, b);
  for (const HttpResult* r : {&ra, &rb}) {
    if (r->status != 200 && r->status != 412) ++otherAnswers;
  }
  if (ra.status == 200 && rb.status == 200) ++bothWon;
  if (ra.status != 200 && rb.status != 200) ++noneWon;
  if ((ra.status == 200) == (rb.status == 200)) return std::nullopt;
  return ra.status == 200 ? ra : rb;
}

// Runs two commands in order, since the token is created for the user made by the first; a nonzero
// exit code of either throws with its error output.
std::string mintToken(const std::string& dataDir, const std::string& user, const std::string& role,
                      const std::string& channels) {
  std::vector<std::string> create = {"user", "create", user, "--role", role, "--data-dir", dataDir};
  if (!channels.empty()) create.insert(create.end(), {"--channels", channels});
  qbtest::RunResult made = runProgram(create);
  if (made.exitCode != 0) throw std::runtime_error("user create failed: " + made.err);
  qbtest::RunResult minted =
      runProgram({"token", "create", user + "-token", "--user", user, "--data-dir", dataDir});
  if (minted.exitCode != 0) throw std::runtime_error("token create failed: " + minted.err);
  // The token is the last line, indented by two blanks.
  std::string out = minted.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // With the trailing newlines gone, the last line starts after the last newline left: "made\n
  // abc\n" becomes "made\n  abc", then "  abc", then "abc". Output of a single line has no newline
  // left and is used from its start.
  std::size_t lineStart = out.rfind('\n');
  std::string last = out.substr(lineStart == std::string::npos ? 0 : lineStart + 1);
  return last.substr(last.find_first_not_of(' '));
}

void writeDocument(const std::string& dataDir, const std::string& relPath, const Json::Value& doc) {
  qbtest::writeFile(std::filesystem::path(dataDir) / relPath, doc.toStyledString());
}

// A file that cannot be opened and one that does not parse both give a null value, so the caller
// cannot tell them apart.
Json::Value readDocument(const std::string& dataDir, const std::string& relPath) {
  std::ifstream in(std::filesystem::path(dataDir) / relPath, std::ios::binary);
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  if (!in || !Json::parseFromStream(builder, in, &value, &errors)) return {};
  return value;
}

}  // namespace qbserver
