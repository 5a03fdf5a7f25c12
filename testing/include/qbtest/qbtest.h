// Helpers shared by the test programs of every module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qbtest {

// Folders handed to every test by CTest (QB_TEST_STATE, QB_SOURCE_DIR, QB_BINARY_DIR).
std::string stateDir();
// One value a CTest fixture left in its state folder (e.g. "oidc", "issuer"),
// without trailing blanks and line ends.
std::string fixtureValue(const std::string& fixture, const std::string& name);
std::string sourceDir();
std::string binaryDir();
std::string vectorsDir();  // testing/vectors in the source tree
// A file of the build folder, such as a program path compiled into a test:
// a path below the folder the tests were configured in names the same file
// below the build folder this test runs in (binaryDir), so that a copied
// build tree runs its own programs. Any other path is returned as it is.
std::string inBuild(const std::string& path);

// An S3-compatible test server started by a fixture (testing/moto_fixture.py).
struct S3Server {
  std::string endpoint;   // http://127.0.0.1:<port>
  std::string region;     // us-east-1
  std::string accessKey;  // set for the signature-checking server only
  std::string secretKey;
  std::string bucket;  // a ready bucket (signature-checking server only)
};
S3Server motoServer();      // fixture "moto": any credentials accepted
S3Server motoAuthServer();  // fixture "moto_auth": every request is checked

// Gives the OpenID Connect provider of the "oidc" fixture its accounts (the
// password is any text): alice (roles dev and ops, groups g-eng and g-x,
// preferred name Alice.Smith@corp.example), bob and carol (role dev), and
// dan, whose preferred name is carol's. Test programs that use the fixture
// may run at the same time, so each writes the same whole list, replacing
// the file in one step.
void writeOidcAccounts();

// Creates a fresh bucket with a unique name on the default-mode server and
// returns its name. Aborts the test program when the server refuses.
std::string makeBucket(const std::string& prefix = "qb");

// Runs one testing/s3util.py command ("ls [prefix]", "starts [prefix]",
// "get <key> <file>", "put <key> <file>", "rm <key>", "mb") against a bucket
// of the default-mode server: boto3 reads and writes it, through the look
// that the "moto" fixture keeps running beside the server, so a look costs a
// request and not a program's start. Returns 0 with what the command printed
// in *out, or 1 after telling the reason on standard error (the store's
// answer, or a file that cannot be read or written). May be called from
// several threads at once.
int s3util(const std::string& bucket, const std::vector<std::string>& args,
           std::string* out = nullptr);

// A socket listening on 127.0.0.1 at a port the system picked (close-on-exec,
// with SO_REUSEADDR), its port in *port; -1 when none could be made.
int listenOnLoopback(int* port, int backlog = 64);
// A loopback port on which nothing listens: picked by the system, then
// released (a server started on it may still lose it to another).
int closedLoopbackPort();
// A loopback port where every connection is refused for as long as the test
// program runs: a socket stays bound to it without listening, so no other
// program, another test's server included, can take it.
int refusedLoopbackPort();

// A temporary folder removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qbtest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);  // makes parents

// Deterministic pseudo-random bytes (xorshift), for reproducible fixtures.
std::string randomBytes(std::size_t n, std::uint64_t seed);

// Result of a child process.
struct RunResult {
  int exitCode = -1;  // -1 when the program could not be started or was killed
  std::string out;
  std::string err;
};

// Runs a program with arguments (argv[0] is looked up on PATH when it has no
// "/"), with extra or removed environment variables (an empty value removes
// the variable), optional standard input, in an optional working folder.
RunResult run(const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& env = {}, const std::string& input = "",
              const std::string& cwd = "");

}  // namespace qbtest
