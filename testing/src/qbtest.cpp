/*
 * Gives the test programs their surroundings: folders of the build and source tree, addresses and
 * keys of running fixtures, buckets, loopback ports, scratch folders and child processes. Fixtures
 * leave small files under the state folder; the server descriptions and the bucket look read them
 * from there, so a fixture has to be up before its values are asked for. Requests to those servers
 * go through one curl helper that reports a transport failure apart from an HTTP status. Broken
 * set-up mostly ends the whole program through fail(), whereas s3util and run hand failures back
 * for a test to check.
 */
#include "qbtest/qbtest.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "qbtest/process.h"

extern char** environ;

namespace qbtest {
namespace fs = std::filesystem;

namespace {

// A variable that is set but empty counts as unset, so an empty value yields the fallback too.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

// Aborting stops the whole test program, not just the current test, and runs no destructors, so a
// TempDir alive at that moment stays on disk.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "qbtest: %s\n", what.c_str());
  std::abort();
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// A missing file either ends the program or gives "", as the caller chose with required. Trailing
// line ends and spaces are cut because the values are joined straight into URLs, where a newline
// would break the request.
std::string stateFile(const std::string& fixture, const std::string& name, bool required) {
  fs::path p = fs::path(stateDir()) / fixture / name;
  if (!fs::exists(p)) {
    if (required) fail("fixture state missing: " + p.string() + " (is the fixture running?)");
    return "";
  }
  return trimmed(readFile(p));
}

}  // namespace

// The build folder that holds the running test program: the nearest folder
// above it with a CMakeCache.txt. A copied build tree thus writes into the
// copy, not into the tree it was copied from.
std::string runningBuildDir() {
  // Worked out on the first call and kept; initialisation of a function's static is thread-safe,
  // so tests may ask from several threads.
  static const std::string dir = [] {
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      // For a program at /b/x/testing/prog this looks in /b/x/testing, then /b/x, then /b, and
      // stops before the root folder itself. The first hit wins, so a build nested in another one
      // finds its own folder.
      for (fs::path p = program.parent_path(); !p.empty() && p != p.root_path();
           p = p.parent_path()) {
        if (fs::exists(p / "CMakeCache.txt", ec)) return p.string();
      }
    }
    // Reached when the link cannot be read or no folder above the program holds a cache file.
    return std::string(QB_DEFAULT_BINARY);
  }();
  return dir;
}

std::string stateDir() { return envOr("QB_TEST_STATE", runningBuildDir() + "/test-state"); }
std::string fixtureValue(const std::string& fixture, const std::string& name) {
  std::string text = readFile(fs::path(stateDir()) / fixture / name);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}
std::string sourceDir() { return envOr("QB_SOURCE_DIR", QB_DEFAULT_SOURCE); }
std::string binaryDir() { return envOr("QB_BINARY_DIR", runningBuildDir()); }
std::string vectorsDir() { return sourceDir() + "/testing/vectors"; }
// Moves a path fixed at configure time into the tree that is running: with /s/build configured and
// /copy running, /s/build/bin/tool becomes /copy/bin/tool. The slash at the end of the prefix
// keeps /s/build2/tool from matching. Paths elsewhere come back unchanged.
std::string inBuild(const std::string& path) {
  const std::string configured = std::string(QB_DEFAULT_BINARY) + "/";
  if (path.rfind(configured, 0) != 0) return path;
  return binaryDir() + "/" + path.substr(configured.size());
}

// The region may come back empty, since its file is optional, and no bucket is filled in;
// makeBucket supplies one.
S3Server motoServer() {
  S3Server s;
  s.endpoint = stateFile("moto", "endpoint", true);
  s.region = stateFile("moto", "region", false);
  s.accessKey = "test";
  s.secretKey = "test";
  return s;
}

S3Server motoAuthServer() {
  S3Server s;
  s.endpoint = stateFile("moto-auth", "endpoint", true);
  s.region = stateFile("moto-auth", "region", false);
  s.accessKey = stateFile("moto-auth", "access_key", true);
  s.secretKey = stateFile("moto-auth", "secret_key", true);
  s.bucket = stateFile("moto-auth", "bucket", true);
  return s;
}

void writeOidcAccounts() {
  // The accounts differ on purpose-relevant points: dan carries the same preferred_username as
  // carol under another sub and has no roles, and some names are mail addresses while others are
  // plain.
  static constexpr const char* kAccounts = R"({
    "alice": {"sub": "alice-sub", "preferred_username": "Alice.Smith@corp.example",
              "email": "alice@corp.example", "name": "Alice Smith",
              "roles": ["dev", "ops"], "groups": ["g-eng", "g-x"]},
    "bob": {"sub": "bob-sub", "preferred_username": "bob", "roles": ["dev"]},
    "carol": {"sub": "carol-sub", "preferred_username": "carol", "roles": ["dev"]},
    "dan": {"sub": "dan-sub", "preferred_username": "carol"},
    "it": {"sub": "it-sub", "preferred_username": "admin@corp.example", "roles": ["ops"]}})";
  const fs::path dir = fs::path(stateDir()) / "oidc";
  // The temporary file lies in the same folder so that the rename replaces accounts.json in one
  // step: a reader gets the old text or the new, not half of one. The process id keeps two test
  // programs from writing the same temporary file.
  const fs::path temp = dir / ("accounts.json." + std::to_string(::getpid()));
  writeFile(temp, kAccounts);
  fs::rename(temp, dir / "accounts.json");
}

namespace {

// Curl may deliver an answer in many pieces, hence the append. Returning any other count than the
// one received would make curl fail the transfer.
std::size_t appendTo(char* p, std::size_t size, std::size_t n, void* sink) {
  static_cast<std::string*>(sink)->append(p, size * n);
  return size * n;
}

// One request of the tests' own to a server on the loopback address, past
// any proxy the environment names: true when an answer came, with its
// status and body; otherwise false with curl's reason.
bool loopbackRequest(const std::string& url, const char* method, const std::string& body,
                     long& status, std::string& answer, std::string& error) {
  CURL* h = curl_easy_init();
  if (!h) fail("curl init failed");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  // Curl keeps this pointer without copying the bytes, so body must outlive the perform call. The
  // size is given separately because a body may hold zero bytes, at which curl would otherwise
  // stop.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Looks run on several threads at once, and signals used for timeouts would not be thread-safe.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendTo);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) error = curl_easy_strerror(rc);
  // An HTTP error such as 404 still returns true, as an answer did come; callers have to check
  // status themselves.
  return rc == CURLE_OK;
}

// A file's bytes; false with errno set when it cannot be read (a folder
// gives EISDIR).
bool readWhole(const std::string& path, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // The reason is saved before close, which may overwrite errno.
    const int why = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    errno = why;
    return false;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int why = errno;
      ::close(fd);
      errno = why;
      return false;
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

// Writes the bytes over a file; false with errno set when they did not all
// arrive.
bool writeWhole(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in to give the caller a reason.
      const int why = n < 0 ? errno : EIO;
      ::close(fd);
      errno = why;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts as well.
  return ::close(fd) == 0;
}

}  // namespace

// The name joins prefix, process id, a counter and a random number, for example look-4242-0-73155.
// The counter separates calls and threads of one program, the process id separates programs
// running together, and the random part helps when a process id comes round again.
std::string makeBucket(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  std::string name = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
                     "-" + std::to_string(rd() % 100000);
  // S3 bucket names may not contain capitals, which a prefix could bring in.
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  long status = 0;
  std::string answer, error;
  if (!loopbackRequest(motoServer().endpoint + "/" + name, "PUT", "", status, answer, error) ||
      status / 100 != 2)
    fail("cannot create bucket " + name + ": " + error + " " + std::to_string(status) + " " +
         answer);
  return name;
}

// Returns 0 on success, and 1 with the reason on stderr. On failure *out keeps what it held; after
// a successful "get" it is emptied, because the bytes went to the file.
int s3util(const std::string& bucket, const std::vector<std::string>& args, std::string* out) {
  // The look that the fixture keeps beside its server answers for boto3:
  // one process for every look of every test, where a process per look cost
  // seconds each on a loaded machine. Files are read and written here, so
  // the look itself opens none.
  const bool transfer = !args.empty() && (args[0] == "get" || args[0] == "put");
  // Just the two verbs that touch files are checked here; for the others the server judges the
  // arguments and its error text is printed below.
  if (transfer && args.size() != 3) {
    std::fprintf(stderr, "s3util: %s takes a key and a file\n", args[0].c_str());
    return 1;
  }
  std::string body;
  if (transfer && args[0] == "put" && !readWhole(args[2], body)) {
    std::fprintf(stderr, "s3util: cannot read %s (%s)\n", args[2].c_str(), std::strerror(errno));
    return 1;
  }
  const std::string look = stateFile("moto", "look", true);
  std::string query;
  std::vector<std::string> fields = {bucket};
  // The local file name stays out of the request: {"put", "k", "/tmp/in"} on bucket b gives
  // ?a=b&a=put&a=k. The check for three arguments above makes begin() + 2 valid.
  fields.insert(fields.end(), args.begin(), transfer ? args.begin() + 2 : args.end());
  for (const std::string& field : fields) {
    // Keys may hold characters with a meaning in a query, so "t3/" is sent as t3%2F. An empty
    // field has length 0, which tells curl to use strlen; that still gives an empty string.
    char* escaped = curl_easy_escape(nullptr, field.data(), static_cast<int>(field.size()));
    if (!escaped) fail("curl escape failed");
    query += (query.empty() ? "?a=" : "&a=") + std::string(escaped);
    curl_free(escaped);
  }
  long status = 0;
  std::string answer, error;
  if (!loopbackRequest(look + "/" + query, "POST", body, status, answer, error)) {
    std::fprintf(stderr, "s3util: the bucket look at %s did not answer: %s\n", look.c_str(),
                 error.c_str());
    return 1;
  }
  if (status != 200) {
    std::fprintf(stderr, "s3util: %s", answer.c_str());
    return 1;
  }
  // The file is opened only after status 200, so a "get" of a missing key leaves an existing file
  // untouched.
  if (transfer && args[0] == "get") {
    if (!writeWhole(args[2], answer)) {
      std::fprintf(stderr, "s3util: cannot write %s (%s)\n", args[2].c_str(), std::strerror(errno));
      return 1;
    }
    answer.clear();
  }
  if (out) *out = std::move(answer);
  return 0;
}

namespace {

// A socket bound to 127.0.0.1 at a port the system picks (close-on-exec),
// its port in *port; -1 when none could be made.
int bindLoopback(bool reuseAddress, int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (reuseAddress) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed address leaves the port at 0, which asks the system to choose; getsockname then
  // reads back the choice.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// The caller owns the returned descriptor. port may be null, and is written only on success.
int listenOnLoopback(int* port, int backlog) {
  int bound = 0;
  const int fd = bindLoopback(true, &bound);
  if (fd < 0) return -1;
  if (::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  if (port) *port = bound;
  return fd;
}

// The port was free a moment ago but nothing holds it after the return, so a server may bind it,
// and so may another program. Use refusedLoopbackPort when connections must keep failing.
int closedLoopbackPort() {
  int port = 0;
  const int fd = listenOnLoopback(&port, 1);
  if (fd < 0) fail("cannot listen on the loopback address");
  ::close(fd);
  return port;
}

int refusedLoopbackPort() {
  // Without SO_REUSEADDR and never listening: no other socket may bind the
  // port while this one holds it, and a connection finds no listener. The
  // socket is closed when the program ends.
  int port = 0;
  // The descriptor is deliberately not kept: each call uses one up for the rest of the run, and
  // successive calls get different ports.
  if (bindLoopback(false, &port) < 0) fail("cannot bind a loopback port");
  return port;
}

TempDir::TempDir(const std::string& prefix) {
  std::string templ = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
  if (!::mkdtemp(templ.data())) fail("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // make read-only leftovers removable before deleting
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows links, so a link is skipped lest its target outside the folder
    // be altered. A folder gets its rights here before the iterator steps down into it.
    if (!it->is_symlink())
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write " + path.string());
}

// The same seed gives the same bytes, and a shorter result is the start of a longer one, so a test
// can rebuild expected content instead of storing it.
std::string randomBytes(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  // A state of zero would stay zero under the shifts and xors below, so seed 0 is swapped for a
  // fixed non-zero number.
  std::uint64_t x = seed ? seed : 0x9E3779B97F4A7C15ull;
  std::size_t i = 0;
  while (i < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Each state yields eight bytes, lowest first, whatever the machine's byte order; for n = 10
    // the second state gives just two.
    for (int b = 0; b < 8 && i < n; ++b, ++i) s[i] = static_cast<char>((x >> (8 * b)) & 0xff);
  }
  return s;
}

// Feeds input to the child while collecting both its outputs, then waits for it. All three streams
// share one poll loop, since handling them in turn could leave parent and child each waiting on a
// full pipe.
RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::string& input, const std::string& cwd) {
  RunResult result;
  if (argv.empty()) return result;

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // An empty value removes the variable from the child's environment, so a variable cannot be
  // passed as set but empty.
  for (const auto& [k, v] : env) {
    if (v.empty())
      vars.erase(k);
    else
      vars[k] = v;
  }
  ChildOptions options;
  options.env.emplace();
  for (const auto& [k, v] : vars) options.env->push_back(k + "=" + v);

  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps the parent's ends out of the child. If the child held the write end of its
  // own stdin, it would not see the end of input.
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
    return result;
  options.fds = {{0, "", 0, inPipe[0]}, {1, "", 0, outPipe[1]}, {2, "", 0, errPipe[1]}};
  options.cwd = cwd;
  std::string error;
  // The parent drops its copies of the child's ends right after this call; with a write end still
  // open here, the reads below would not reach end of file.
  const pid_t pid = startChild(argv, options, &error);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    result.err = "spawn failed: " + error;
    return result;
  }
  std::size_t written = 0;
  int inFd = inPipe[1];
  if (input.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    // Poll reports room for some bytes, not for all of them. A blocking write of a large input
    // could hang while the child itself waits for its output to be read.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  int fds[2] = {outPipe[0], errPipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  bool open[2] = {true, true};
  char buf[65536];
  while (open[0] || open[1] || inFd >= 0) {
    pollfd p[3];
    // idx maps a poll slot to its stream: 0 for stdout, 1 for stderr, 2 for stdin. Finished
    // streams get no slot, so once stdout has closed, slot 0 is stderr and idx[0] is 1.
    int n = 0, idx[3];
    for (int i = 0; i < 2; ++i)
      if (open[i]) {
        p[n] = {fds[i], POLLIN, 0};
        idx[n++] = i;
      }
    if (inFd >= 0) {
      p[n] = {inFd, POLLOUT, 0};
      idx[n++] = 2;
    }
    if (::poll(p, n, -1) < 0) break;
    for (int j = 0; j < n; ++j) {
      if (!p[j].revents) continue;
      if (idx[j] == 2) {
        ssize_t w = ::write(inFd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // Closing stdin is what tells the child that its input is complete.
        if (w < 0 || written == input.size()) {
          ::close(inFd);
          inFd = -1;
        }
      } else {
        ssize_t r = ::read(p[j].fd, buf, sizeof buf);
        if (r > 0)
          sinks[idx[j]]->append(buf, static_cast<std::size_t>(r));
        else {
          open[idx[j]] = false;
          ::close(p[j].fd);
        }
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and is reported as -1; one that calls exit(3)
  // gives 3.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace qbtest
