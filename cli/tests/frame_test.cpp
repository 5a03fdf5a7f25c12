// The frame of quillbeck: usage text, command words, the "--json" switch,
// unknown commands, version, and secrets typed on the command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <atomic>
#include <cctype>
#include <thread>

#include "cli_testing.h"
#include "qbtest/process.h"

namespace {

namespace fs = std::filesystem;
using qbcli::Cli;

const std::string kUsage = qbcli::testFile("golden/usage.txt");

TEST(CliFrame, NoCommandPrintsTheUsageText) {
  Cli cli;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
    const qbtest::RunResult r = cli.run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
}

// --help and -h, wherever they stand before a "--": the usage of the
// command typed so far on standard output, exit 0, before anything is read
// (a config.json that cannot be read stops every command, but not this).
TEST(CliFrame, HelpPrintsTheUsageOfTheCommand) {
  Cli cli;
  qbtest::writeFile(cli.configFile(), "{ not json");
  const std::string push =
      "Usage:\n  quillbeck push <dir> --channel <name> [--build <id>] [--server <url>]\n";
  const std::string subscribe =
      "Usage:\n  quillbeck subscribe <server> <channel> --dir <path>\n"
      "            [--name <name>] [--interval <seconds|manual|default>]\n"
      "            [--self-heal <none|quick|full|default>] [--token <token>]\n";
  const std::string launch =
      "Usage:\n"
      "  quillbeck channel launch list <channel> [--server <url>]\n"
      "  quillbeck channel launch add <channel> --label <l> --exe <rel-path> [--args <a>] "
      "[--primary] [--server <url>]\n"
      "  quillbeck channel launch remove <channel> <label> [--server <url>]\n"
      "  quillbeck channel launch primary <channel> (<label> | --clear) [--server <url>]\n"
      "  quillbeck channel launch clear <channel> [--server <url>]\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--help"}, kUsage},
      {{"-h"}, kUsage},
      {{"--json", "--help"}, kUsage},
      {{"push", "--help"}, push},
      {{"push", "build-dir", "--channel", "game", "-h"}, push},
      {{"subscribe", "-h"}, subscribe},
      {{"channel", "launch", "--help"}, launch},
      {{"frobnicate", "--help"}, kUsage},
  };
  for (const auto& [args, usage] : cases) {
    SCOPED_TRACE(args.front() + " " + args.back());
    const qbtest::RunResult r = cli.run(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(qbtest::readFile(cli.configFile()), "{ not json");
}

TEST(CliFrame, UnknownCommandsNameTheirFirstWord) {
  Cli cli;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"Sync"}, "Sync"},
      {{"--json", "frobnicate"}, "frobnicate"},
      {{"serverx", "set-root"}, "serverx"},
  };
  for (const auto& [args, word] : cases) {
    SCOPED_TRACE(args.back());
    const qbtest::RunResult r = cli.run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Unknown command '" + word + "'\n\n");
    EXPECT_EQ(r.out, kUsage);
  }
}

// Words that begin a command without fitting it: what is missing or not
// known is named, then the usage lines of the commands those words begin.
TEST(CliFrame, ACommandLineThatDoesNotFitNamesWhatIsWrong) {
  Cli cli;
  struct Case {
    std::vector<std::string> args;
    std::string command;  // whose usage lines follow
    std::string why;
  };
  const Case cases[] = {
      {{"build"}, "build", "build: missing one of: <id>, delete, disable, enable"},
      {{"channel"}, "channel", "channel: missing one of: create, delete, launch, public"},
      {{"channel", "launch"},
       "channel launch",
       "channel launch: missing one of: list, add, remove, primary, clear"},
      {{"channel", "rename", "x"},
       "channel",
       "channel: unknown word 'rename' (one of: create, delete, launch, public)"},
      {{"server", "set-root"}, "server set-root", "server set-root: missing <url>"},
      {{"server", "set-root", "http://a"}, "server set-root", "server set-root: missing <path>"},
      {{"server", "set-root", "http://a", "/r", "extra"},
       "server set-root",
       "server set-root: unexpected argument 'extra'"},
      {{"server", "set-token", "http://a"},
       "server set-token",
       "server set-token: missing <token>"},
      {{"server", "plain-http", "http://a", "maybe"},
       "server plain-http",
       "server plain-http: 'maybe' is neither yes nor no"},
      {{"subscription", "set-colour", "a", "b"},
       "subscription",
       "subscription: unknown word 'set-colour' (one of: set-interval, set-self-heal)"},
      {{"sync", "--bogus"}, "sync", "sync: unknown option '--bogus'"},
      {{"user", "create", "x", "--server", "http://127.0.0.1:1", "--role"},
       "user create",
       "user create: --role needs a value"},
      {{"--json", "unsubscribe", "a", "b"}, "unsubscribe", "unsubscribe: unexpected argument 'b'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const qbtest::RunResult r = cli.run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.why + "\n\n");
    EXPECT_EQ(r.out, qbcli::usageOf(c.command));
  }
  EXPECT_FALSE(fs::exists(cli.configFile()));
}

// Every server command of the table is recognised by all of its words and
// reaches its handler, which finds no server configured: a local refusal.
// Each command is a test of its own, so that the many program starts of the
// table never add up against one test's time limit on a loaded machine.
struct ServerCommand {
  std::vector<std::string> args;
  std::string words;
};

const ServerCommand kServerCommands[] = {
    {{"backups"}, "backups"},
    {{"backup", "schedule", "03:00"}, "backup schedule"},
    {{"backup", "init", "--shared"}, "backup init"},
    {{"backup", "forget"}, "backup forget"},
    {{"sso", "show"}, "sso"},
    {{"storage", "show"}, "storage"},
    {{"backup"}, "backup"},
    {{"server-version"}, "server-version"},
    {{"push", "dir", "--channel", "c"}, "push"},
    {{"builds"}, "builds"},
    {{"build", "delete", "b1"}, "build delete"},
    {{"build", "disable", "b1"}, "build disable"},
    {{"build", "enable", "b1"}, "build enable"},
    {{"build", "abc"}, "build"},
    {{"channels"}, "channels"},
    {{"channel", "create", "c"}, "channel create"},
    {{"channel", "delete", "c"}, "channel delete"},
    {{"channel", "public", "c", "true"}, "channel public"},
    {{"channel", "launch", "list", "c"}, "channel launch list"},
    {{"channel", "launch", "add", "c"}, "channel launch add"},
    {{"channel", "launch", "remove", "c", "l"}, "channel launch remove"},
    {{"channel", "launch", "primary", "c", "l"}, "channel launch primary"},
    {{"channel", "launch", "clear", "c"}, "channel launch clear"},
    {{"promote", "c", "b"}, "promote"},
    {{"users"}, "users"},
    {{"token", "create", "t", "--user", "u"}, "token create"},
    {{"user", "create", "u"}, "user create"},
    {{"user", "join-group", "u", "g"}, "user join-group"},
    {{"user", "leave-group", "u", "g"}, "user leave-group"},
    {{"user", "follow", "u", "c"}, "user follow"},
    {{"user", "unfollow", "u", "c"}, "user unfollow"},
    {{"user", "disable", "u"}, "user disable"},
    {{"user", "enable", "u"}, "user enable"},
    {{"user", "delete", "u"}, "user delete"},
    {{"user", "set-role", "u", "admin"}, "user set-role"},
    {{"groups"}, "groups"},
    {{"invite", "create", "u"}, "invite create"},
    {{"invite", "revoke", "i"}, "invite revoke"},
    {{"invites"}, "invites"},
    {{"requests"}, "requests"},
    {{"request", "approve", "1"}, "request approve"},
    {{"request", "decline", "1"}, "request decline"},
    {{"group", "create", "g"}, "group create"},
    {{"group", "assign-channel", "g", "c"}, "group assign-channel"},
    {{"group", "unassign-channel", "g", "c"}, "group unassign-channel"},
    {{"group", "delete", "g"}, "group delete"},
};

class CliServerCommand : public ::testing::TestWithParam<ServerCommand> {};

TEST_P(CliServerCommand, WantsAConfiguredServer) {
  const Cli cli;
  const std::vector<std::string>& args = GetParam().args;
  const qbtest::RunResult r = cli.run(args);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "'server' is not configured (quillbeck config set server <value>)\n");
  EXPECT_EQ(r.out, "");
  std::vector<std::string> json = args;
  json.push_back("--json");
  const qbtest::RunResult j = cli.run(json);
  EXPECT_EQ(j.exitCode, 1);
  EXPECT_EQ(j.out,
            "{\"error\":\"'server' is not configured (quillbeck config set server <value>)\"}\n");
}

INSTANTIATE_TEST_SUITE_P(Table, CliServerCommand, ::testing::ValuesIn(kServerCommands),
                         [](const ::testing::TestParamInfo<ServerCommand>& info) {
                           std::string name = info.param.words;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST(CliFrame, VersionIgnoresFurtherWords) {
  Cli cli;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version"}, std::vector<std::string>{"--version"},
        std::vector<std::string>{"version", "extra", "x"}}) {
    const qbtest::RunResult r = cli.run(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "0.7.10+g3f9c2ad\n");
  }
  const qbtest::RunResult j = cli.run({"version", "--json"});
  EXPECT_EQ(j.exitCode, 0);
  EXPECT_EQ(j.out, "{\"version\":\"0.7.10+g3f9c2ad\"}\n");
}

TEST(CliFrame, JsonSwitchIsTakenWhereverItStands) {
  Cli cli;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--json", "subscriptions"},
        std::vector<std::string>{"subscriptions", "--json"},
        std::vector<std::string>{"subscriptions", "--json", "--json", "extra"}}) {
    const qbtest::RunResult r = cli.run(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "{\"subscriptions\":[]}\n");
  }
}

TEST(CliFrame, OptionNameWithoutValueStaysAsAnArgument) {
  Cli cli;
  // "--name" is the last word: not taken, so a word is left over.
  qbtest::RunResult r = cli.run({"sync", "--name"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "sync: --name needs a value\n\n");
  EXPECT_EQ(r.out, qbcli::usageOf("sync"));
  // The second "--server" pair stays among the arguments.
  r = cli.run({"whoami", "--server", "http://127.0.0.1:9", "--server", "http://127.0.0.1:9"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "whoami: --server is given twice\n\n");
  EXPECT_EQ(r.out, qbcli::usageOf("whoami"));
}

// The process's command line once a run of `length` "*" shows in it (or
// after two minutes, for a program that never blanks it).
std::string blankedCommandLine(int pid, std::size_t length) {
  std::string cmdline;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    cmdline = qbtest::readFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find(std::string(length, '*')) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cmdline;
}

// A secret typed on the command line is not readable from the process list
// while the command runs. The test holds config.json's lock, so that the
// command waits for it before its save.
TEST(CliFrame, TypedSecretsAreBlankedInTheProcessList) {
  Cli cli;
  const std::string file = cli.configFile();
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  const int held = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const std::string secret = "s3cr3t-token-value";
  // (QUILLBECK_CONFIG_DIR of the Cli's folder is in this process's environment)
  qbtest::BackgroundProcess process({qbcli::programPath(), "config", "set", "token", secret});
  ASSERT_TRUE(process.started());
  const std::string cmdline = blankedCommandLine(process.pid(), secret.size());
  EXPECT_EQ(cmdline.find(secret), std::string::npos);
  EXPECT_NE(cmdline.find(std::string("token") + '\0' + std::string(secret.size(), '*')),
            std::string::npos);
  ::close(held);  // the lock goes with the descriptor
  EXPECT_EQ(process.wait(), 0);
  EXPECT_EQ(cli.readConfig().value("token").toString().toStdString(), secret);
}

// The secrets of the set-up commands are blanked too, while the command
// waits for a server that never answers.
TEST(CliFrame, TypedSetupSecretsAreBlankedInTheProcessList) {
  Cli cli;  // QUILLBECK_CONFIG_DIR of its folder is in this process's environment
  qbclient::TestListener silent([](const std::string&) { return std::string(); });
  const std::string secret = "bucket-or-provider-secret";
  const std::vector<std::vector<std::string>> commands = {
      {"storage", "set", "--endpoint", "http://e", "--bucket", "b", "--access-key", "a",
       "--secret-key", secret},
      {"backup", "init", "--endpoint", "http://e", "--bucket", "b", "--access-key", "a",
       "--secret-key", secret},
      {"sso", "test", "--issuer", "http://i", "--client-secret", secret},
  };
  for (const auto& words : commands) {
    SCOPED_TRACE(words.front());
    std::vector<std::string> argv{qbcli::programPath()};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.insert(argv.end(), {"--server", silent.url()});
    qbtest::BackgroundProcess process(argv);
    ASSERT_TRUE(process.started());
    const std::string cmdline = blankedCommandLine(process.pid(), secret.size());
    EXPECT_EQ(cmdline.find(secret), std::string::npos);
    EXPECT_NE(cmdline.find(std::string(secret.size(), '*')), std::string::npos);
    process.stop();
  }
}

// join's invite code is blanked too, while the redeem request waits for a
// server that never answers.
TEST(CliFrame, InviteCodeIsBlankedInTheProcessList) {
  Cli cli;  // QUILLBECK_CONFIG_DIR of its folder is in this process's environment
  qbclient::TestListener silent([](const std::string&) { return std::string(); });
  const std::string code = "invite-code-7f3a9c";
  qbtest::BackgroundProcess process(
      {qbcli::programPath(), "join", "--machine", "m", silent.url(), code});
  ASSERT_TRUE(process.started());
  const std::string cmdline = blankedCommandLine(process.pid(), code.size());
  EXPECT_EQ(cmdline.find(code), std::string::npos);
  EXPECT_NE(cmdline.find(silent.url() + '\0' + std::string(code.size(), '*')), std::string::npos);
  process.stop();
}

TEST(CliFrame, SecretsCanComeFromStandardInput) {
  Cli cli;
  qbtest::RunResult r = cli.run({"config", "set", "token", "-"}, {}, "from-stdin\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "token = (set)\n");
  EXPECT_EQ(cli.readConfig().value("token").toString(), "from-stdin");

  r = cli.run({"server", "set-token", "http://team.example/", "-"}, {}, "t2\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Token stored for http://team.example\n");
  EXPECT_EQ(cli.readConfig().value("servers").toArray().at(0).toObject().value("token").toString(),
            "t2");

  r = cli.run({"server", "set-token", "http://team.example", "-"}, {}, "");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "no token on standard input\n");
  EXPECT_EQ(cli.readConfig().value("servers").toArray().at(0).toObject().value("token").toString(),
            "t2");
}

}  // namespace
