// What quillbeck sync installs, swaps and deletes, with the real quillbeck
// and quillbeckd: a user's folder that a channel name or a typed --dir points
// at is never touched, a whole-file download that cannot be written leaves
// nothing staged and names the system's reason, an install root that refuses
// changes fails with its reason instead of waiting for ever, and a sync
// started inside its own install folder still swaps the build in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QJsonArray>
#include <filesystem>
#include <functional>

#include "cli_testing.h"

namespace {

namespace fs = std::filesystem;
using qbcli::Cli;
using qbtest::RunResult;
using Files = std::map<std::string, std::string>;

const Files kBuild1 = {{"bin/game", qbtest::randomBytes(120000, 1)}, {"readme.txt", "first"}};
const Files kBuild2 = {{"bin/game", qbtest::randomBytes(90000, 2)}, {"readme.txt", "second"}};

// What a user keeps in a folder of their own.
const Files kSshFolder = {{"id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nkey\n"},
                          {"known_hosts", "example.org ssh-ed25519 AAAA\n"}};
const Files kDocuments = {{"thesis/chapter1.txt", "Chapter one\n"}, {".directory", "view=list\n"}};

std::string refusal(const std::string& name, const fs::path& folder) {
  return "'" + name + "': " + folder.string() +
         " exists and was not installed by this subscription - it is left as it is; empty it or "
         "give '" +
         name + "' another folder";
}

class CliInstallFolders : public ::testing::Test {
 protected:
  qbclient::Team team_;
  Cli cli_;
  qbtest::TempDir work_{"qbinstall"};
  std::string member_ = team_.token("mem");
  std::string url_ = team_.url().toStdString();

  fs::path home() const { return work_ / "home"; }
  void subscribe(const std::string& channel, const fs::path& dir) {
    const RunResult r =
        cli_.run({"subscribe", url_, channel, "--dir", dir.string(), "--token", member_});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // The subscription's stored "dir".
  std::string storedDir(const std::string& name) const {
    for (const QJsonValue& v : cli_.readConfig().value("subscriptions").toArray()) {
      if (v.toObject().value("name").toString().toStdString() == name)
        return v.toObject().value("dir").toString().toStdString();
    }
    return {};
  }
  // The member follows the channel, and quillbeck knows the server with the
  // member's token and the given install root.
  void assign(const std::string& channel, const fs::path& root) {
    ASSERT_EQ(team_.call("POST", "/api/users/mem/channels?channel=" + channel).status, 200);
    ASSERT_EQ(cli_.run({"server", "set-token", url_, member_}).exitCode, 0);
    const RunResult r = cli_.run({"server", "set-root", url_, root.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
};

// A channel the server names like a folder the user keeps under the install
// root (a channel ".ssh", or "Documents"): a subscription never gets a
// hidden folder (".ssh" is installed as "_ssh"), a name the user's folder
// has already takes the next free one, the sync installs there, and the
// user's folders stay as they were.
TEST_F(CliInstallFolders, AChannelNamedLikeAUsersFolderGetsAFolderOfItsOwn) {
  qbclient::writeTree(home() / ".ssh", kSshFolder);
  qbclient::writeTree(home() / "Documents", kDocuments);
  team_.publish(".ssh", "s1", kBuild1);
  team_.publish("Documents", "d1", kBuild2);
  assign(".ssh", home());
  assign("Documents", home());

  const RunResult reconciled = cli_.run({"--json", "reconcile"});
  ASSERT_EQ(reconciled.exitCode, 0) << reconciled.err;
  EXPECT_EQ(
      qbcli::jsonLine(reconciled.out).value("changes").toArray(),
      (QJsonArray{QString::fromStdString("subscribed '.ssh' (.ssh @ " + url_ + ")"),
                  QString::fromStdString("subscribed 'Documents-2' (Documents @ " + url_ + ")")}));
  EXPECT_EQ(storedDir(".ssh"), (home() / "_ssh").string());
  EXPECT_EQ(storedDir("Documents-2"), (home() / "Documents-2").string());

  const RunResult synced = cli_.run({"sync"});
  EXPECT_EQ(synced.exitCode, 0) << synced.err;
  EXPECT_EQ(qbclient::tree(home() / ".ssh"), kSshFolder);
  EXPECT_EQ(qbclient::tree(home() / "Documents"), kDocuments);
  EXPECT_EQ(qbclient::tree(home() / "_ssh"), kBuild1);
  EXPECT_EQ(qbclient::tree(home() / "Documents-2"), kBuild2);
  // The name stays: another root gives the channel the same folder name.
  ASSERT_EQ(cli_.run({"server", "set-root", url_, (work_ / "builds").string()}).exitCode, 0);
  EXPECT_EQ(storedDir(".ssh"), (work_ / "builds" / "_ssh").string());
}

// A subscription pointed at a user's folder afterwards (server set-root to
// the home folder re-points every subscription of the server): the sync
// refuses, names the folder and says why, and leaves it as it was; the
// subscription's own folder elsewhere is not touched either.
TEST_F(CliInstallFolders, ASyncNeverReplacesAUsersFolderItIsPointedAt) {
  qbclient::writeTree(home() / "Documents", kDocuments);
  team_.publish("Documents", "s1", kBuild1);
  assign("Documents", work_ / "builds");
  ASSERT_EQ(cli_.run({"reconcile"}).exitCode, 0);
  ASSERT_EQ(cli_.run({"sync"}).exitCode, 0);
  ASSERT_EQ(qbclient::tree(work_ / "builds" / "Documents"), kBuild1);

  ASSERT_EQ(cli_.run({"server", "set-root", url_, home().string()}).exitCode, 0);
  ASSERT_EQ(storedDir("Documents"), (home() / "Documents").string());
  team_.publish("Documents", "s2", kBuild2);
  RunResult r = cli_.run({"sync"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, refusal("Documents", home() / "Documents") + "\n");
  r = cli_.run({"--json", "sync"});
  EXPECT_EQ(r.exitCode, 2);
  const QJsonObject result = qbcli::jsonLine(r.out).value("results").toArray().at(0).toObject();
  EXPECT_EQ(result.value("result").toString(), "failed");
  EXPECT_EQ(result.value("message").toString().toStdString(),
            refusal("Documents", home() / "Documents"));
  EXPECT_EQ(qbclient::tree(home() / "Documents"), kDocuments);
  EXPECT_FALSE(fs::exists(home() / ".quillbeck" / "Documents.staging"));
  EXPECT_EQ(qbclient::tree(work_ / "builds" / "Documents"), kBuild1);
}

// subscribe --dir with a folder that is already there: one that holds
// something this subscription did not install gets the next free name;
// an empty folder, or this channel's own earlier install, is used as it is.
// The sync that follows leaves every user file in place.
TEST_F(CliInstallFolders, SubscribeToAFolderThatIsThereAlready) {
  team_.publish("game", "b1", kBuild1);
  team_.publish("tools", "t1", kBuild2);
  struct Case {
    const char* label;
    const char* folder;
    std::function<void(const fs::path&)> prepare;
    bool nextName;
  };
  const Case cases[] = {
      {"a user's folder", "Documents",
       [](const fs::path& f) { qbclient::writeTree(f, kDocuments); }, true},
      {"an empty folder", "Empty", [](const fs::path& f) { fs::create_directories(f); }, false},
      {"another channel's earlier install", "Tools",
       [this](const fs::path& f) {
         subscribe("tools", f);
         ASSERT_EQ(cli_.run({"sync", "--name", "tools"}).exitCode, 0);
         ASSERT_EQ(cli_.run({"unsubscribe", "tools"}).exitCode, 0);
       },
       true},
      {"this channel's earlier install", "Game",
       [this](const fs::path& f) {
         subscribe("game", f);
         ASSERT_EQ(cli_.run({"sync", "--name", "game"}).exitCode, 0);
         ASSERT_EQ(cli_.run({"unsubscribe", "game"}).exitCode, 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path folder = work_ / c.folder;
    c.prepare(folder);
    const Files before = qbclient::tree(folder);
    const fs::path used = c.nextName ? fs::path(folder.string() + "-2") : folder;

    const RunResult subscribed =
        cli_.run({"subscribe", url_, "game", "--dir", folder.string(), "--token", member_});
    ASSERT_EQ(subscribed.exitCode, 0) << subscribed.err;
    EXPECT_NE(subscribed.out.find(" -> " + used.string() + "  ("), std::string::npos)
        << subscribed.out;
    EXPECT_EQ(storedDir("game"), used.string());

    const RunResult synced = cli_.run({"sync", "--name", "game"});
    EXPECT_EQ(synced.exitCode, 0) << synced.err;
    EXPECT_EQ(qbclient::tree(used), kBuild1);
    if (c.nextName) {
      EXPECT_EQ(qbclient::tree(folder), before);
    }
    ASSERT_EQ(cli_.run({"unsubscribe", "game"}).exitCode, 0);
  }
}

// A whole-file download that cannot write a file (the file-size limit of
// a full disk, with SIGXFSZ ignored as a program that checks its writes
// runs) fails with the system's reason and removes what it staged, since a
// whole-file download never resumes; the install stays, and the next sync
// with room brings the build.
TEST_F(CliInstallFolders, AFailedWholeFileDownloadNamesTheReasonAndLeavesNothingStaged) {
  const fs::path game = work_ / "games" / "game";
  const fs::path state = work_ / "games" / ".quillbeck";
  team_.publish("game", "b1", kBuild1);
  subscribe("game", game);
  ASSERT_EQ(cli_.run({"sync"}).exitCode, 0);
  const Files big = {{"f01.bin", qbtest::randomBytes(64 << 10, 3)},
                     {"f02.bin", qbtest::randomBytes(3 << 20, 4)},
                     {"f03.bin", qbtest::randomBytes(64 << 10, 5)}};
  team_.publish("game", "b2", big);

  const RunResult full = qbtest::run(
      {"sh", "-c", "trap '' XFSZ; exec prlimit --fsize=1048576 -- \"$@\"", "sh",
       qbcli::programPath(), "sync"},
      {{"QUILLBECK_CONFIG_DIR", cli_.config().dir().toStdString()}, {"QUILLBECK_TOKEN", ""}});
  EXPECT_EQ(full.exitCode, 2) << full.out;
  EXPECT_EQ(full.err, "'game': cannot write " + (state / "game.staging" / "f02.bin").string() +
                          ": File too large\n");
  EXPECT_EQ(qbclient::tree(game), kBuild1);
  for (const char* item : {"game.staging", "game.staging.build", "game.staged.json"}) {
    EXPECT_FALSE(fs::exists(state / item)) << item;
  }

  const RunResult room = cli_.run({"sync"});
  EXPECT_EQ(room.exitCode, 0) << room.err;
  EXPECT_EQ(qbclient::tree(game), big);
}

// The install root made read-only: no program holds the install folder, so
// the sync does not report files in use (exit 3, for ever) but fails with
// the system's reason (exit 2); the build stays staged and goes in once the
// root can be changed again.
TEST_F(CliInstallFolders, AnInstallRootThatRefusesChangesFailsWithItsReason) {
  const fs::path games = work_ / "games";
  const fs::path game = games / "game";
  team_.publish("game", "b1", kBuild1);
  subscribe("game", game);
  ASSERT_EQ(cli_.run({"sync"}).exitCode, 0);
  team_.publish("game", "b2", kBuild2);

  // As the superuser passes by permissions, the folder is made immutable
  // instead.
  const bool root = ::geteuid() == 0;
  struct Frozen {
    explicit Frozen(const fs::path& folder, bool root) : folder(folder), root(root) {
      frozen = root ? qbtest::run({"chattr", "+i", folder.string()}).exitCode == 0
                    : qbtest::run({"chmod", "0555", folder.string()}).exitCode == 0;
    }
    ~Frozen() {
      if (!frozen) return;
      if (root)
        qbtest::run({"chattr", "-i", folder.string()});
      else
        qbtest::run({"chmod", "0755", folder.string()});
    }
    fs::path folder;
    bool root;
    bool frozen = false;
  };
  {
    Frozen frozen(games, root);
    ASSERT_TRUE(frozen.frozen);
    const RunResult r = cli_.run({"sync"});
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_EQ(r.err, "'game': build b2 is downloaded and ready, but " + game.string() +
                         " could not be replaced: " +
                         (root ? "Operation not permitted" : "Permission denied") + "\n");
    EXPECT_EQ(qbclient::tree(game), kBuild1);
  }
  const RunResult r = cli_.run({"sync"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("'game': build b2 is already staged - retrying activation ..."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(qbclient::tree(game), kBuild2);
}

// quillbeck sync started with its working folder inside the install folder
// (env -C, as a scheduled task or a CI runner starts it), also with a
// configuration folder given relative to that working folder: the command
// leaves the folder once its paths are absolute, and the build goes in.
TEST_F(CliInstallFolders, ASyncStartedInsideItsInstallFolderSwapsTheBuild) {
  const fs::path game = work_ / "games" / "game";
  team_.publish("game", "b1", kBuild1);
  subscribe("game", game);
  ASSERT_EQ(cli_.run({"sync"}).exitCode, 0);
  struct Case {
    const char* label;
    fs::path startIn;
    bool relativeConfig;
    std::string build;
    Files files;
  };
  const Case cases[] = {
      {"in the install folder", game, false, "b2", kBuild2},
      {"deep inside, configuration folder relative", game / "bin", true, "b3", kBuild1}};
  const std::string config = cli_.config().dir().toStdString();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    team_.publish("game", c.build, c.files);
    const RunResult r =
        qbtest::run({"env", "-C", c.startIn.string(), qbcli::programPath(), "sync"},
                    {{"QUILLBECK_CONFIG_DIR",
                      c.relativeConfig ? fs::relative(config, c.startIn).string() : config},
                     {"QUILLBECK_TOKEN", ""}});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("'game': synced build " + c.build), std::string::npos) << r.out;
    EXPECT_EQ(qbclient::tree(game), c.files);
  }
}

}  // namespace

// A shared install root that anyone may write into: a state folder that
// is a link, belongs to another user, or lets others write into it while
// someone else's file lies in it is not used (exit 2, nothing removed
// through it, the message says what is wrong and what to do). One that an
// older client left open (umask 002, or 000) holding only the user's own
// things is closed and used. In the user's own state folder a link where
// the staging folder or the previous install belongs is removed itself,
// never emptied through.
TEST_F(CliInstallFolders, AStateFolderOthersCouldHaveFilledIsNotUsed) {
  const fs::path root = work_ / "shared";
  const fs::path state = root / ".quillbeck";
  const fs::path game = root / "game";
  const fs::path victim = work_ / "victim";
  const Files kept = {{"thesis.txt", "keep\n"}, {"sub/notes.txt", "keep too\n"}};
  const bool superuser = ::geteuid() == 0;
  const std::string notOwn = "'game': " + state.string() + " is not this user's own folder: ";
  const std::string chmodIt = "run: chmod -R go-w " + state.string();
  struct Case {
    const char* label;
    bool installedFirst;          // b1 synced before the state folder is changed
    std::function<void()> plant;  // what stands in the state folder before the sync
    std::string refusal;          // empty: the sync goes on
  };
  auto linkTo = [&](const char* item) { fs::create_symlink(victim, state / item); };
  const fs::perms groupOpen =
      fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec;
  std::vector<Case> cases = {
      {"open to the group, everything in it the user's own", true,
       [&] { fs::permissions(state, groupOpen); }, ""},
      {"open to all, staging links to the user's folder", false,
       [&] {
         fs::create_directory(state);
         fs::permissions(state, fs::perms::all);
         linkTo("game.staging");
       },
       ""},
      {"open to all, old links to the user's folder", true,
       [&] {
         fs::permissions(state, fs::perms::all);
         linkTo("game.old");
       },
       ""},
      {"a link to a folder holding a staging link", false,
       [&] {
         fs::create_directory(work_ / "elsewhere");
         fs::create_symlink(work_ / "elsewhere", state);
         linkTo("game.staging");
       },
       notOwn + "it is a link - it is left as it is; remove the link"},
      {"the user's own, staging links to the user's folder", false,
       [&] {
         fs::create_directory(state);
         linkTo("game.staging");
       },
       ""},
      {"the user's own, old links to the user's folder", true, [&] { linkTo("game.old"); }, ""},
  };
  if (superuser) {
    cases.push_back({"another user's, closed to others", false,
                     [&] {
                       fs::create_directory(state);
                       linkTo("game.staging");
                       ASSERT_EQ(::lchown(state.c_str(), 65534, 65534), 0);
                     },
                     notOwn +
                         "it belongs to another user - it is left as it is; its owner can remove "
                         "it, or choose a folder of your own"});
    cases.push_back({"open to the group, another user's link in it", false,
                     [&] {
                       fs::create_directory(state);
                       fs::permissions(state, groupOpen);
                       linkTo("game.staging");
                       ASSERT_EQ(::lchown((state / "game.staging").c_str(), 65534, 65534), 0);
                     },
                     notOwn +
                         "writable by its group (mode 0775), and game.staging in it belongs to "
                         "another user - it is left as it is; remove what is not yours from it, "
                         "then " +
                         chmodIt});
  }
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root);
    fs::remove_all(work_ / "elsewhere");
    fs::remove_all(victim);
    fs::create_directories(root);
    fs::permissions(root, fs::perms::all | fs::perms::sticky_bit);
    qbclient::writeTree(victim, kept);
    cli_.run({"unsubscribe", "game"});
    subscribe("game", game);
    ++round;
    if (c.installedFirst) {
      team_.publish("game", "i" + std::to_string(round), kBuild1);
      ASSERT_EQ(cli_.run({"sync"}).exitCode, 0);
    }
    c.plant();
    team_.publish("game", "n" + std::to_string(round), kBuild2);
    const RunResult r = cli_.run({"sync"});
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
      EXPECT_EQ(r.err, c.refusal + "\n");
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_EQ(qbclient::tree(game), kBuild2);
      // Closed now: nobody else may write into it.
      EXPECT_EQ(fs::symlink_status(state).permissions() &
                    (fs::perms::group_write | fs::perms::others_write),
                fs::perms::none);
    }
    EXPECT_EQ(qbclient::tree(victim), kept);
  }
}
