// quillbeck's failure texts for a secret read from standard input that is
// not there: a folder, a descriptor open for writing only, an empty file.
// Each case ends with exit code 1 and the message naming what was missing,
// and stores nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "cli_testing.h"
#include "qbtest/process.h"

extern char** environ;

namespace {

using qbcli::Cli;

// Runs quillbeck with its standard input opened from a path with the flags.
qbtest::RunResult runWithInput(const Cli& cli, const std::vector<std::string>& args,
                               const std::string& input, int flags) {
  qbtest::TempDir out("cli-texts-out");
  qbtest::ChildOptions options;
  options.env.emplace();
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("QUILLBECK_CONFIG_DIR=", 0) != 0 && entry.rfind("QUILLBECK_TOKEN=", 0) != 0)
      options.env->push_back(entry);
  }
  options.env->push_back("QUILLBECK_CONFIG_DIR=" + cli.config().dir().toStdString());
  options.fds = {{0, input, flags},
                 {1, (out / "out").string(), O_WRONLY | O_CREAT | O_TRUNC},
                 {2, (out / "err").string(), O_WRONLY | O_CREAT | O_TRUNC}};
  std::vector<std::string> argv = {qbcli::programPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  qbtest::RunResult r;
  const pid_t pid = qbtest::startChild(argv, options, &r.err);
  if (pid < 0) return r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = qbtest::readFile(out / "out");
  r.err = qbtest::readFile(out / "err");
  return r;
}

TEST(CliFailureTexts, ASecretThatStandardInputDoesNotHold) {
  qbtest::TempDir temp("cli-texts");
  const std::string empty = (temp / "empty").string();
  const std::string writeOnly = (temp / "write-only").string();
  qbtest::writeFile(empty, "");
  qbtest::writeFile(writeOnly, "a-token\n");
  const std::string folder = temp.str();
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int flags;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"config", "set", "token", "-"}, folder, O_RDONLY, "no token on standard input\n"},
      {{"config", "set", "token", "-"}, writeOnly, O_WRONLY, "no token on standard input\n"},
      {{"config", "set", "token", "-"}, empty, O_RDONLY, "no token on standard input\n"},
      {{"server", "set-token", "http://team.example", "-"},
       folder,
       O_RDONLY,
       "no token on standard input\n"},
      {{"server", "set-token", "http://team.example", "-"},
       writeOnly,
       O_WRONLY,
       "no token on standard input\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " < " + c.input);
    Cli cli;
    const qbtest::RunResult r = runWithInput(cli, c.args, c.input, c.flags);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(cli.configFile())) << "a configuration was written";
  }
}

}  // namespace
