// The real program under Xvfb: after its own first syncs against the real
// quillbeckd, screenshots of the Subscriptions page with a selected
// subscription and of the History page.
#include <gtest/gtest.h>

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "client_testing.h"
#include "desktop_testing.h"

namespace {

using qbclient::str;

// Publishes two channels, writes a configuration that subscribes to both into a temporary desktop
// home, and leaves running the client and taking the pictures to a Python script. The script gets
// only paths, so builds, token and configuration must be in place before it starts. Afterwards the
// test judges what is left on disk: the size of each image and the download history.
TEST(PagesScreens, SubscriptionsAndHistoryAfterRealSyncs) {
  qbclient::Team team;
  team.publish("nightly", "n-1042", {{"bin/game", std::string(150000, 'g')}, {"readme", "hi"}});
  team.publish("tools", "t-7", {{"tool", std::string(2048, 't')}});
  // The exe is the bin/game path published in n-1042 above.
  ASSERT_EQ(team.call("POST", "/api/channels/nightly/launch",
                      R"({"launch_targets":[{"label":"Play","exe":"bin/game","primary":true}]})")
                .status,
            200);
  const QString token = QString::fromStdString(team.token("mem"));
  qbdesktop::DesktopHome home;
  const QString root = QString::fromStdString(home.root());
  const QString configDir = root + "/cfg";
  const QJsonArray subs{QJsonObject{{"name", "nightly"},
                                    {"server", team.url()},
                                    {"channel", "nightly"},
                                    {"dir", root + "/builds/nightly"},
                                    {"token", token},
                                    {"interval_seconds", 60}},
                        QJsonObject{{"name", "tools"},
                                    {"server", team.url()},
                                    {"channel", "tools"},
                                    {"dir", root + "/builds/tools"},
                                    {"token", token},
                                    {"interval_seconds", 3600}}};
  const QJsonObject config{
      {"schema_version", 2},
      {"servers", QJsonArray{QJsonObject{{"server", team.url()}, {"token", token}}}},
      {"subscriptions", subs}};
  std::filesystem::create_directories(str(configDir));
  qbclient::writeTree(str(configDir),
                      {{"config.json", QJsonDocument(config).toJson().toStdString()}});
  std::filesystem::create_directories(home.runtimeDir());
  // A runtime folder has to be the user's alone, and create_directories leaves the mode to the
  // umask, often 0755.
  std::filesystem::permissions(home.runtimeDir(), std::filesystem::perms::owner_all);

  const std::string screens = qbtest::binaryDir() + "/screens";
  // timeout ends a hanging run after 280 seconds with exit code 124, which fails the check below.
  const qbtest::RunResult r =
      qbtest::run({"timeout", "280", QB_PYTHON_PROGRAM, QB_PAGES_SCREENS_SCRIPT,
                   qbdesktop::clientPath(), screens, home.root(), str(configDir)});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const char* name : {"subscriptions.png", "history.png"}) {
    // A missing or unreadable file gives a null image of size 0x0, so it fails the size checks.
    const QImage shot(QString::fromStdString(screens) + "/" + name);
    EXPECT_GE(shot.width(), 800) << name;
    // The window at its start size.
    EXPECT_EQ(shot.size(), QSize(820, 480)) << name;
  }
  // What the History page showed came from the program's own syncs.
  const QByteArray history = qbdesktop::fileBytes(QString::fromStdString(home.dataHome()) +
                                                  "/Quillbeck/Quillbeck/download-history.json");
  const QJsonArray entries = QJsonDocument::fromJson(history).array();
  // Missing or broken JSON gives an empty array and stops here, before at(0) needs an entry.
  ASSERT_GE(entries.size(), 2) << history.toStdString();
  EXPECT_EQ(entries.at(0).toObject()["outcome"].toString(), "downloaded");
  // The order counts too: the nightly build must stand first, not t-7 of tools.
  EXPECT_EQ(entries.at(0).toObject()["build"].toString(), "n-1042");
}

}  // namespace
