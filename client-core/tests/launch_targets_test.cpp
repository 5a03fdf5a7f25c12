// Launch targets: the merged list, argument lists, resolution against the
// install folder and real starts of programs and scripts.
#include "quillbeck/launch_targets.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <chrono>
#include <thread>

#include "client_testing.h"

namespace {

namespace fs = std::filesystem;
using qbclient::str;

QJsonObject parse(const std::string& text) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

TEST(ClientLaunchTargets, MergedListAndKeys) {
  const QString key = QString("Run") + QChar(0x1F) + "bin/game.exe";
  EXPECT_EQ(quillbeck::launchTargetKey(parse(R"({"label":"Run","exe":"bin/game.exe"})")), key);
  EXPECT_EQ(quillbeck::launchTargetKey(parse(R"({"label":7})")), QString(QChar(0x1F)));
  EXPECT_TRUE(quillbeck::effectiveLaunchTargets(QJsonObject()).isEmpty());

  QJsonObject sub = parse(R"({
    "admin_launch_targets":[{"label":"Run","exe":"bin/game.exe","args":"-a","primary":true},
                            {"label":"Tool","exe":"tool"}, 5],
    "launch_targets":[{"label":"Mine","exe":"x","args":"-m","favorite":true}, "junk"]})");
  QJsonObject overrides;
  overrides[key] =
      parse(R"({"pre_args":"-p","post_args":"-q","ignore_server":true,"favorite":true})");
  sub["admin_overrides"] = overrides;
  const QJsonArray merged = quillbeck::effectiveLaunchTargets(sub);
  ASSERT_EQ(merged.size(), 5);
  QJsonObject first =
      parse(R"({"source":"admin","label":"Run","exe":"bin/game.exe","admin_args":"-a",
    "pre_args":"-p","post_args":"-q","ignore_server":true,"favorite":true,"primary":true})");
  first["akey"] = key;
  EXPECT_EQ(merged[0].toObject(), first);
  QJsonObject second = parse(R"({"source":"admin","label":"Tool","exe":"tool","admin_args":"",
    "pre_args":"","post_args":"","ignore_server":false,"favorite":false,"primary":false})");
  second["akey"] = QString("Tool") + QChar(0x1F) + "tool";
  EXPECT_EQ(merged[1].toObject(), second);
  EXPECT_EQ(merged[2].toObject()["akey"].toString(), QString(QChar(0x1F)));
  EXPECT_EQ(
      merged[3].toObject(),
      parse(
          R"({"label":"Mine","exe":"x","args":"-m","favorite":true,"source":"user","uindex":0})"));
  EXPECT_EQ(merged[4].toObject(), parse(R"({"source":"user","uindex":1})"));
}

TEST(ClientLaunchTargets, ArgumentLists) {
  struct Case {
    const char* target;
    QStringList expected;
  };
  const Case cases[] = {
      {R"({"admin_args":"-a \"b c\"","pre_args":"","post_args":""})", {"-a", "b c"}},
      {R"({"admin_args":"-server","pre_args":"-windowed","post_args":"-log x","ignore_server":true})",
       {"-windowed", "-log", "x"}},
      {R"({"admin_args":"-s","pre_args":"-p","post_args":"-q"})", {"-p", "-s", "-q"}},
      {R"({"pre_args":"","args":"-a -b"})", {}},
      {R"({"args":"-a -b","post_args":"-c"})", {"-a", "-b", "-c"}},
      {R"({"args":"-name \"My Game\" -x"})", {"-name", "My Game", "-x"}},
      {R"({"args":"say\"\"\"hi\"\"\""})", {"say\"hi\""}},
      {R"({"args":"   "})", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quillbeck::launchArguments(parse(c.target)), c.expected) << c.target;
  }
}

class ClientResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    qbtest::writeFile(root_ / "Game" / "bin" / "game", "#!/bin/sh\necho \"$PWD|$*\" > \"$MARK\"\n");
    qbtest::writeFile(root_ / "Game" / "tools" / "setup.ps1", "Write-Output hi");
    qbtest::writeFile(root_ / "Game" / "tools" / "run.BAT", "@echo off");
    qbtest::writeFile(root_ / "Game" / "readme.txt", "read me");
    qbtest::writeFile(root_ / "Game" / "start.sh", "#!/bin/sh\nexec ./bin/game\n");
    qbtest::writeFile(root_ / "Game" / "notes.sh", "echo no interpreter line\n");
    qbtest::writeFile(root_ / "Game" / "Game.x86_64", qbtest::readFile("/bin/true"));
    qbtest::writeFile(root_ / "Game2" / "game.exe", "other");
    fs::create_symlink(root_ / "Game2", root_ / "Game" / "link");
    sub_["dir"] = dir();
  }
  QString dir() const { return QString::fromStdString((root_ / "Game").string()); }
  quillbeck::ResolvedLaunch resolve(const std::string& target, const QStringList& extra = {}) {
    return quillbeck::resolveLaunchTarget(sub_, parse(target), extra);
  }
  qbtest::TempDir root_{"qblaunch"};
  QJsonObject sub_;
};

TEST_F(ClientResolve, WhatResolvesAndWhatDoesNot) {
  const std::string outside =
      "the executable is outside the install directory (enable \"allow launching outside\" for "
      "this "
      "target to run it)";
  struct Case {
    const char* target;
    std::string error;  // empty: resolves
    bool executable = false;
    bool script = false;
  };
  const Case cases[] = {
      {R"({"exe":""})", "this launch target has no executable configured"},
      {R"({"exe":"bin/game"})", "", true, false},
      {R"({"exe":"./bin/../bin/game"})", "", true, false},
      {R"({"exe":"tools/setup.ps1"})", "", false, true},
      {R"({"exe":"tools/run.BAT"})", "", false, true},
      {R"({"exe":"readme.txt"})", "", false, false},
      // A program by its content, whatever its name.
      {R"({"exe":"start.sh"})", "", true, false},
      {R"({"exe":"Game.x86_64"})", "", true, false},
      {R"({"exe":"notes.sh"})", "", false, false},
      {R"({"exe":"../Game2/game.exe"})", outside},
      {R"({"exe":"../Game2/game.exe","allow_outside":true})", "", true, false},
      {R"({"exe":"."})", outside},
      {R"({"exe":"link/game.exe"})", outside},  // a link that leads out
      {R"({"exe":"bin/missing"})",
       "not found: " + str(QDir::toNativeSeparators(dir() + "/bin/missing")) +
           " (has this subscription synced yet?)"},
  };
  for (const Case& c : cases) {
    const quillbeck::ResolvedLaunch r = resolve(c.target);
    EXPECT_EQ(r.ok, c.error.empty()) << c.target;
    EXPECT_EQ(str(r.error), c.error) << c.target;
    if (!r.ok) continue;
    EXPECT_EQ(r.isExecutable, c.executable) << c.target;
    EXPECT_EQ(r.isScript, c.script) << c.target;
  }
  EXPECT_TRUE(quillbeck::resolveLaunchTarget(QJsonObject(), parse(R"({"exe":"bin/game"})"), {})
                  .error.startsWith("this launch"));

  const quillbeck::ResolvedLaunch r =
      resolve(R"({"exe":"bin/game","args":"-a","working_dir":"bin"})", {"extra"});
  EXPECT_EQ(r.program, dir() + "/bin/game");
  EXPECT_EQ(r.workingDir, dir() + "/bin");
  EXPECT_EQ(r.arguments, QStringList({"-a", "extra"}));
  EXPECT_EQ(resolve(R"({"exe":"bin/game"})").workingDir, dir());
}

// A channel's target comes from the server: its working folder is held to
// the install folder as its program is. The user's own targets choose
// theirs freely.
TEST_F(ClientResolve, ChannelTargetsWorkInTheInstallFolder) {
  fs::create_directories(root_ / "Game2" / "work");
  fs::create_symlink(root_ / "Game2" / "work", root_ / "Game" / "worklink");
  const std::string game = str(dir());
  const std::string outside = str(QDir::cleanPath(dir() + "/.."));
  struct Case {
    const char* workingDir;
    std::string wantDir;    // the working folder of a target that resolves
    std::string errorPath;  // the folder named by the refusal; empty: resolves
  };
  const Case cases[] = {
      {"", game, ""},
      {"bin", game + "/bin", ""},
      {".", game + "/.", ""},
      {"bin/../tools", game + "/bin/../tools", ""},
      {"not-yet-there", game + "/not-yet-there", ""},
      {"..", "", outside},
      {"../Game2/work", "", outside + "/Game2/work"},
      {"../Game-other", "", outside + "/Game-other"},
      {"/tmp", "", "/tmp"},
      {"worklink", "", game + "/worklink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workingDir);
    QJsonObject target{{"source", "admin"}, {"exe", "bin/game"}, {"working_dir", c.workingDir}};
    const quillbeck::ResolvedLaunch r = quillbeck::resolveLaunchTarget(sub_, target, {});
    if (c.errorPath.empty()) {
      EXPECT_TRUE(r.ok) << str(r.error);
      EXPECT_EQ(str(r.workingDir), c.wantDir);
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(str(r.error),
                "the working folder " + c.errorPath + " is outside the install directory");
      qint64 pid = -1;
      EXPECT_FALSE(quillbeck::startLaunchTarget(r, &pid));
      EXPECT_EQ(pid, 0);
    }
    // The same folder in a target of the user's own.
    target["source"] = "user";
    EXPECT_TRUE(quillbeck::resolveLaunchTarget(sub_, target, {}).ok);
  }
  // Through the merged list, a channel target is one from the server.
  QJsonObject sub = sub_;
  sub["admin_launch_targets"] =
      QJsonArray{QJsonObject{{"label", "Game"}, {"exe", "bin/game"}, {"working_dir", "/tmp"}}};
  const QJsonArray merged = quillbeck::effectiveLaunchTargets(sub);
  ASSERT_EQ(merged.size(), 1);
  EXPECT_FALSE(quillbeck::resolveLaunchTarget(sub, merged.at(0).toObject(), {}).ok);
}

TEST_F(ClientResolve, StartsProgramsAndRefusesWhatCannotRunHere) {
  // The build carries no modes: the program gets its execute bit on start.
  const fs::path mark = root_ / "mark.txt";
  ::setenv("MARK", mark.c_str(), 1);
  fs::permissions(root_ / "Game" / "bin" / "game", fs::perms::owner_read | fs::perms::owner_write);
  const quillbeck::ResolvedLaunch game = resolve(R"({"exe":"bin/game","args":"-x \"a b\""})");
  qint64 pid = -1;
  QString error;
  ASSERT_TRUE(quillbeck::startLaunchTarget(game, &pid, &error)) << str(error);
  EXPECT_GT(pid, 0);
  EXPECT_TRUE((fs::status(root_ / "Game" / "bin" / "game").permissions() & fs::perms::owner_exec) !=
              fs::perms::none);
  // A detached program cannot be waited for: look for what it wrote (the
  // bound is for a program that never writes, however loaded the machine).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!(fs::exists(mark) && fs::file_size(mark) > 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(qbtest::readFile(mark), str(dir()) + "|-x a b\n");

  QString program;
  QStringList arguments;
  struct Case {
    const char* target;
    std::string error;
  };
  const Case cases[] = {
      {R"({"exe":"tools/run.BAT"})",
       "cannot run " + str(dir()) +
           "/tools/run.BAT: .bat scripts need the Windows command interpreter"},
      {R"({"exe":"readme.txt"})",
       "cannot run " + str(dir()) + "/readme.txt: it is neither a program nor a script"},
      {R"({"exe":"nothing"})",
       "not found: " + str(dir()) + "/nothing (has this subscription synced yet?)"},
  };
  for (const Case& c : cases) {
    error.clear();
    EXPECT_FALSE(quillbeck::startLaunchTarget(resolve(c.target), &pid, &error)) << c.target;
    EXPECT_EQ(pid, 0) << c.target;
    EXPECT_EQ(str(error), c.error) << c.target;
  }

  // PowerShell scripts run through pwsh where it is installed.
  const quillbeck::ResolvedLaunch ps1 = resolve(R"({"exe":"tools/setup.ps1","args":"-v"})");
  const bool havePwsh = !QStandardPaths::findExecutable("pwsh").isEmpty();
  ASSERT_EQ(quillbeck::launchCommand(ps1, program, arguments, &error), havePwsh);
  if (havePwsh) {
    EXPECT_EQ(arguments, QStringList({"-ExecutionPolicy", "Bypass", "-File",
                                      dir() + "/tools/setup.ps1", "-v"}));
  } else {
    EXPECT_EQ(str(error),
              "cannot run " + str(dir()) + "/tools/setup.ps1: PowerShell (pwsh) is not installed");
    EXPECT_FALSE(quillbeck::startLaunchTarget(ps1, &pid));
  }
}

}  // namespace
