// The person's answers about sending a server's token over plain http: which
// addresses need one, the record beside config.json that every sender reads,
// answers kept at the same time from many threads, and the reconcile, which
// asks a server with its token only when the person did not say No.
#include "quillbeck/plain_http_consent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QUrl>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "client_testing.h"
#include "proxy_environment.h"
#include "qbtest/file_size_limit.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/reconciler.h"

namespace {

using quillbeck::PlainHttpAnswer;
using quillbeck::PlainHttpConsent;
using quillbeck::PlainHttpReply;

// Whether a sender that asks no one gets the server's token.
bool allowsToken(const PlainHttpConsent& consent, const QString& server) {
  return consent.release(server, "t").has_value();
}

// A plain-http address of another machine (a documentation address that is
// never reached: requests to it go through the test's recording proxy).
const QString kRemote = QStringLiteral("http://192.0.2.10:8080");

// The proxy variables of this process set to exactly these ("NAME=value")
// while the object lives; the others are removed.
class ProxySettings {
 public:
  explicit ProxySettings(const std::vector<std::string>& settings = {}) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      std::string value;
      for (const std::string& setting : settings) {
        if (setting.rfind(std::string(name) + "=", 0) == 0)
          value = setting.substr(setting.find('=') + 1);
      }
      scopes_.push_back(std::make_unique<qbclient::ScopedEnv>(name, value));
    }
  }

 private:
  std::vector<std::unique_ptr<qbclient::ScopedEnv>> scopes_;
};

TEST(PlainHttpConsent, OnlyPlainHttpToAnotherMachineNeedsAnAnswer) {
  const ProxySettings noProxy;
  const struct {
    const char* server;
    bool needs;
  } cases[] = {
      {"http://192.0.2.10:8080", true},  {"http://builds.example.invalid", true},
      {"HTTP://192.0.2.10", true},       {"https://192.0.2.10", false},
      {"http://127.0.0.1:8099", false},  {"http://127.8.9.10", false},
      {"http://localhost:48620", false}, {"http://LOCALHOST", false},
      {"http://[::1]:8080", false},      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quillbeck::needsPlainHttpConsent(QString::fromLatin1(c.server)), c.needs) << c.server;
  }
}

TEST(PlainHttpConsent, AnswersAreKeptPerServerBesideTheConfiguration) {
  qbclient::ConfigDir cfg;
  const PlainHttpConsent consent;
  EXPECT_EQ(consent.path(), cfg.dir() + "/plain-http.json");
  EXPECT_EQ(consent.answer(kRemote), PlainHttpAnswer::None);
  EXPECT_TRUE(allowsToken(consent, kRemote));

  QString error;
  ASSERT_TRUE(consent.record(kRemote + "/", PlainHttpAnswer::No, &error)) << error.toStdString();
  ASSERT_TRUE(consent.record("http://192.0.2.11", PlainHttpAnswer::Yes, &error));
  // Another reader of the same configuration (the other client program)
  // sees the same answers; addresses compare as config.json compares them.
  const PlainHttpConsent other(cfg.file());
  EXPECT_EQ(other.answer(kRemote), PlainHttpAnswer::No);
  EXPECT_FALSE(allowsToken(other, kRemote + "//"));
  EXPECT_EQ(other.answer("http://192.0.2.11/"), PlainHttpAnswer::Yes);
  EXPECT_TRUE(allowsToken(other, "http://192.0.2.11"));
  EXPECT_EQ(other.answer("http://192.0.2.12"), PlainHttpAnswer::None);
  // An address that needs no answer is never held back.
  ASSERT_TRUE(consent.record("https://192.0.2.10", PlainHttpAnswer::No));
  EXPECT_TRUE(allowsToken(other, "https://192.0.2.10"));

  // A later answer replaces the earlier; None forgets it.
  ASSERT_TRUE(consent.record(kRemote, PlainHttpAnswer::Yes));
  EXPECT_EQ(other.answer(kRemote), PlainHttpAnswer::Yes);
  ASSERT_TRUE(consent.record(kRemote, PlainHttpAnswer::None));
  EXPECT_EQ(other.answer(kRemote), PlainHttpAnswer::None);

  QFile file(consent.path());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QJsonObject stored = QJsonDocument::fromJson(file.readAll()).object();
  EXPECT_EQ(stored.value("schema_version").toInt(), 1);
  EXPECT_EQ(stored.value("servers").toObject().value("http://192.0.2.11").toString(), "yes");
}

// What stands in the record's place when it cannot be read.
enum class Unreadable { CutShort, Garbage, NotAnObject, ServersNotAnObject, Empty, Folder, Fifo };

struct UnreadableCase {
  const char* what;
  Unreadable kind;
};

const UnreadableCase kUnreadable[] = {
    {"cut short", Unreadable::CutShort},
    {"not JSON", Unreadable::Garbage},
    {"a JSON array", Unreadable::NotAnObject},
    {"servers is not an object", Unreadable::ServersNotAnObject},
    {"empty", Unreadable::Empty},
    {"a folder", Unreadable::Folder},
    {"a FIFO", Unreadable::Fifo},
};

// Puts the unreadable thing at path, holding a No for kRemote where it
// holds anything.
void makeUnreadable(const QString& path, Unreadable kind) {
  ASSERT_TRUE(quillbeck::makeOwnerFolder(QFileInfo(path).absolutePath()));
  const QByteArray no =
      QStringLiteral(R"({"schema_version":1,"servers":{"%1":"no"}})").arg(kRemote).toUtf8();
  QByteArray bytes;
  switch (kind) {
    case Unreadable::CutShort:
      bytes = no.left(no.size() - 3);
      break;
    case Unreadable::Garbage:
      bytes = "\x01\x02 not json at all";
      break;
    case Unreadable::NotAnObject:
      bytes = "[" + no + "]";
      break;
    case Unreadable::ServersNotAnObject:
      bytes = QStringLiteral(R"({"schema_version":1,"servers":["%1"]})").arg(kRemote).toUtf8();
      break;
    case Unreadable::Empty:
      break;
    case Unreadable::Folder:
      ASSERT_TRUE(QDir().mkpath(path + "/inside"));
      return;
    case Unreadable::Fifo:
      ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
      return;
  }
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  ASSERT_EQ(file.write(bytes), bytes.size());
}

// Runs what on another thread; if it has not come back in a minute (a read
// of the FIFO waiting for a writer), a writer is opened so that it does,
// and the test fails.
template <typename F>
void withoutBlocking(const QString& path, F what) {
  auto done = std::async(std::launch::async, what);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
    ADD_FAILURE() << "blocked on " << path.toStdString();
    done.wait();
    if (fd >= 0) ::close(fd);
  }
  done.get();
}

// A record that exists but cannot be read may hold a No for any server: it
// holds back every plain-http server's token, and is never written over
// (other servers' answers in it would be lost).
TEST(PlainHttpConsent, AnUnreadableRecordHoldsEveryTokenBackAndIsNotWrittenOver) {
  for (const UnreadableCase& c : kUnreadable) {
    SCOPED_TRACE(c.what);
    qbclient::ConfigDir cfg;
    const PlainHttpConsent consent;
    makeUnreadable(consent.path(), c.kind);
    const QFileInfo before(consent.path());
    const QByteArray bytesBefore = before.isFile() ? [&] {
      QFile file(consent.path());
      return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("?");
    }() : QByteArray();
    withoutBlocking(consent.path(), [&] {
      EXPECT_EQ(consent.answer(kRemote), PlainHttpAnswer::No);
      EXPECT_EQ(consent.answer("http://192.0.2.99"), PlainHttpAnswer::No);
      EXPECT_FALSE(allowsToken(consent, kRemote));
      EXPECT_FALSE(allowsToken(consent, "http://192.0.2.99"));
      // Addresses that need no answer are not held back.
      EXPECT_TRUE(allowsToken(consent, "https://192.0.2.10"));
      EXPECT_TRUE(allowsToken(consent, "http://127.0.0.1:8099"));
      QString why;
      EXPECT_FALSE(consent.readable(&why));
      EXPECT_TRUE(why.startsWith(consent.path() + " cannot be read: ")) << why.toStdString();

      QString error;
      EXPECT_FALSE(consent.record("http://192.0.2.99", PlainHttpAnswer::Yes, &error));
      EXPECT_TRUE(error.contains("cannot be read")) << error.toStdString();
      EXPECT_TRUE(error.endsWith("it was left as it is")) << error.toStdString();
    });
    const QFileInfo after(consent.path());
    EXPECT_EQ(after.isFile(), before.isFile());
    EXPECT_EQ(after.isDir(), before.isDir());
    EXPECT_EQ(after.isSymLink() || after.isFile() || after.isDir(),
              before.isSymLink() || before.isFile() || before.isDir());
    if (before.isFile()) {
      QFile file(consent.path());
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
      EXPECT_EQ(file.readAll(), bytesBefore);
    }
  }
}

// A missing record holds nothing back and is made by the first answer.
TEST(PlainHttpConsent, AMissingRecordHoldsNothingBack) {
  qbclient::ConfigDir cfg;
  const PlainHttpConsent consent;
  EXPECT_TRUE(consent.readable());
  EXPECT_EQ(consent.answer(kRemote), PlainHttpAnswer::None);
  EXPECT_TRUE(allowsToken(consent, kRemote));
  ASSERT_TRUE(consent.record(kRemote, PlainHttpAnswer::No));
  EXPECT_TRUE(consent.readable());
  EXPECT_FALSE(allowsToken(consent, kRemote));
}

// A disk that takes no more: the answer is not kept, the message names the
// system's reason, and the record keeps the answers it had.
TEST(PlainHttpConsent, AnAnswerThatCannotBeWrittenSaysWhyAndLeavesTheRecord) {
  qbclient::ConfigDir cfg;
  const PlainHttpConsent consent;
  ASSERT_TRUE(consent.record("http://192.0.2.99", PlainHttpAnswer::Yes));
  QFile kept(consent.path());
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  const QByteArray before = kept.readAll();
  kept.close();
  QString error;
  {
    const qbtest::FileSizeLimit full(16);
    EXPECT_FALSE(consent.record(kRemote, PlainHttpAnswer::No, &error));
  }
  EXPECT_TRUE(error.startsWith("could not write " + QDir::toNativeSeparators(consent.path())))
      << error.toStdString();
  EXPECT_TRUE(error.endsWith(QString::fromLocal8Bit(std::strerror(EFBIG)))) << error.toStdString();
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), before);
  EXPECT_EQ(consent.answer("http://192.0.2.99"), PlainHttpAnswer::Yes);
  EXPECT_EQ(consent.answer(kRemote), PlainHttpAnswer::None);
  EXPECT_EQ(QDir(QFileInfo(consent.path()).absolutePath()).entryList(QDir::Files | QDir::Hidden),
            QStringList({"plain-http.json", "plain-http.json.lock"}));
}

// Answers kept at the same moment by many threads (each with a record object
// of its own, as two windows or two programs have) all stay.
TEST(PlainHttpConsent, AnswersKeptAtOnceAllStay) {
  qbclient::ConfigDir cfg;
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      const PlainHttpConsent consent;
      for (int i = 0; i < kEach; ++i) {
        const QString server = QStringLiteral("http://192.0.2.%1:%2").arg(t + 1).arg(8000 + i);
        if (!consent.record(server, i % 2 ? PlainHttpAnswer::Yes : PlainHttpAnswer::No))
          ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const PlainHttpConsent consent;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0);
    for (int i = 0; i < kEach; ++i) {
      const QString server = QStringLiteral("http://192.0.2.%1:%2").arg(t + 1).arg(8000 + i);
      EXPECT_EQ(consent.answer(server), i % 2 ? PlainHttpAnswer::Yes : PlainHttpAnswer::No)
          << server.toStdString();
    }
  }
}

// The one way to a sendable token: what the kept answer and the asker make
// of each server, what is kept afterwards, and when the asker is asked.
TEST(PlainHttpConsent, TheRecordAloneReleasesATokenToSend) {
  enum class Asker { None, Yes, No, Unasked, Pending };
  const struct {
    const char* what;
    const char* server;
    const char* kept;  // "yes", "no", "" (nothing) or "unreadable"
    Asker asker;
    bool released;
    bool asked;
    PlainHttpAnswer keptAfter;
    const char* note;  // the start of the note; "" for none
    // The record's whole text, written as it is in place of kept (an
    // answer written by hand); none when null.
    const char* raw = nullptr;
  } cases[] = {
      {"https needs no answer", "https://192.0.2.10", "no", Asker::No, true, false,
       PlainHttpAnswer::No, ""},
      {"loopback needs no answer", "http://127.0.0.1:9", "unreadable", Asker::No, true, false,
       PlainHttpAnswer::No, ""},
      {"kept yes", "http://192.0.2.10:8080", "yes", Asker::No, true, false, PlainHttpAnswer::Yes,
       ""},
      {"kept no", "http://192.0.2.10:8080", "no", Asker::Yes, false, false, PlainHttpAnswer::No,
       "you chose not to send its token over plain http"},
      {"unreadable", "http://192.0.2.10:8080", "unreadable", Asker::Yes, false, false,
       PlainHttpAnswer::No, "/plain-http.json cannot be read: "},
      {"never asked, nobody to ask", "http://192.0.2.10:8080", "", Asker::None, true, false,
       PlainHttpAnswer::None, ""},
      {"never asked, yes", "http://192.0.2.10:8080", "", Asker::Yes, true, true,
       PlainHttpAnswer::Yes, ""},
      {"never asked, no", "http://192.0.2.10:8080", "", Asker::No, false, true, PlainHttpAnswer::No,
       "you chose not to send its token over plain http"},
      {"never asked, no terminal", "http://192.0.2.10:8080", "", Asker::Unasked, true, true,
       PlainHttpAnswer::None, ""},
      {"never asked, waiting", "http://192.0.2.10:8080", "", Asker::Pending, false, true,
       PlainHttpAnswer::None, "its token waits for your answer about plain http"},
      // An answer that is there but neither "yes" nor "no" (written by
      // hand) makes the record one that cannot be read, under the server's
      // own address or another: nobody is asked, as after a No.
      {"kept, neither yes nor no", "http://192.0.2.10:8080", "", Asker::Yes, false, false,
       PlainHttpAnswer::No,
       "/plain-http.json cannot be read: the answer for http://192.0.2.10:8080 is neither "
       "\"yes\" nor \"no\", so no token is sent over plain http",
       R"({"schema_version": 1, "servers": {"http://192.0.2.10:8080": "No"}})"},
      {"kept under another address, neither yes nor no", "http://192.0.2.10:8080", "", Asker::Yes,
       false, false, PlainHttpAnswer::No,
       "/plain-http.json cannot be read: the answer for http://[::ffff:192.0.2.10]:8080 is "
       "neither \"yes\" nor \"no\"",
       R"({"schema_version": 1, "servers": {"http://[::ffff:192.0.2.10]:8080": true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qbclient::ConfigDir cfg;
    const PlainHttpConsent consent;
    const QString server = QString::fromLatin1(c.server);
    const std::string kept = c.kept;
    if (c.raw) {
      QDir().mkpath(QFileInfo(consent.path()).absolutePath());
      qbtest::writeFile(consent.path().toStdString(), c.raw);
    } else if (kept == "unreadable") {
      makeUnreadable(consent.path(), Unreadable::CutShort);
    } else if (!kept.empty()) {
      ASSERT_TRUE(
          consent.record(server, kept == "yes" ? PlainHttpAnswer::Yes : PlainHttpAnswer::No));
    }
    int asked = 0;
    quillbeck::PlainHttpAsker asker;
    if (c.asker != Asker::None) {
      asker = [&asked, &c, server](const QString& about) {
        ++asked;
        EXPECT_EQ(about, server);
        switch (c.asker) {
          case Asker::Yes:
            return PlainHttpReply::Yes;
          case Asker::No:
            return PlainHttpReply::No;
          case Asker::Unasked:
            return PlainHttpReply::Unasked;
          default:
            return PlainHttpReply::Pending;
        }
      };
    }
    QString note = "stale";
    const std::optional<quillbeck::SendableToken> token =
        consent.release(server + "/", "secret", asker, &note);
    EXPECT_EQ(token.has_value(), c.released);
    if (token) {
      EXPECT_EQ(token->tokenFor(QUrl(server + "/api/me")), "secret");
      EXPECT_EQ(token->server(), server);
    }
    EXPECT_EQ(asked, c.asked ? 1 : 0);
    EXPECT_EQ(consent.answer(server), c.keptAfter);
    if (std::string(c.note).empty()) {
      EXPECT_EQ(note, "");
    } else {
      EXPECT_TRUE(note.startsWith(c.note) || note.contains(c.note)) << note.toStdString();
    }
    // An empty token is no token: nothing to hold back, nobody to ask.
    asked = 0;
    const std::optional<quillbeck::SendableToken> none = consent.release(server, "", asker);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->isEmpty());
    EXPECT_EQ(asked, 0);
  }
}

// An answer given that cannot be kept is said, and the Yes still holds for
// the token it was given for.
TEST(PlainHttpConsent, AYesThatCannotBeKeptReleasesAndSaysSo) {
  qbclient::ConfigDir cfg;
  const PlainHttpConsent consent;
  ASSERT_TRUE(consent.record("http://192.0.2.99", PlainHttpAnswer::Yes));
  QString note;
  std::optional<quillbeck::SendableToken> token;
  {
    const qbtest::FileSizeLimit full(16);
    token = consent.release(
        kRemote, "secret", [](const QString&) { return PlainHttpReply::Yes; }, &note);
  }
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(note.startsWith("your answer was not kept: could not write ")) << note.toStdString();
  EXPECT_EQ(consent.answer(kRemote), PlainHttpAnswer::None);
}

// Many threads releasing tokens of servers nobody was asked about, each
// answered by its own asker at the same moment: every answer is kept.
TEST(PlainHttpConsent, AnswersGivenAtOnceWhileReleasingAllStay) {
  qbclient::ConfigDir cfg;
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      const PlainHttpConsent consent;
      for (int i = 0; i < kEach; ++i) {
        const QString server = QStringLiteral("http://192.0.2.%1:%2").arg(t + 20).arg(9000 + i);
        const bool yes = (t + i) % 2 == 0;
        const auto token = consent.release(server, "t", [yes](const QString&) {
          return yes ? PlainHttpReply::Yes : PlainHttpReply::No;
        });
        if (token.has_value() != yes) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const PlainHttpConsent consent;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(wrong[t], 0);
    for (int i = 0; i < kEach; ++i) {
      const QString server = QStringLiteral("http://192.0.2.%1:%2").arg(t + 20).arg(9000 + i);
      EXPECT_EQ(consent.answer(server),
                (t + i) % 2 == 0 ? PlainHttpAnswer::Yes : PlainHttpAnswer::No)
          << server.toStdString();
    }
  }
}

// A token for a plain-http server of this machine still crosses the network
// in the clear through a plain-http proxy on another machine: that needs
// the same answer. A proxy on this machine, one reached over TLS, an https
// server (whose bytes a proxy only passes on) and no_proxy naming the
// server need none. The proxy is shown without its user name and password.
TEST(PlainHttpConsent, APlainHttpProxyOnAnotherMachineNeedsAnAnswerToo) {
  const struct {
    const char* server;
    std::vector<std::string> settings;
    const char* proxy;  // as the question names it; empty: none
    bool needs;
  } cases[] = {
      {"http://127.0.0.1:8080",
       {"http_proxy=http://proxy.corp:3128"},
       "http://proxy.corp:3128",
       true},
      {"http://127.0.0.1:8080",
       {"http_proxy=http://ann:s3cret@proxy.corp:3128"},
       "http://proxy.corp:3128",
       true},
      {"http://localhost:8080", {"http_proxy=proxy.corp:3128"}, "http://proxy.corp:3128", true},
      {"http://127.0.0.1:8080",
       {"all_proxy=socks5h://proxy.corp:1080"},
       "socks5h://proxy.corp:1080",
       true},
      {"http://127.0.0.1:8080", {"http_proxy=https://proxy.corp:443"}, "", false},
      {"http://127.0.0.1:8080", {"http_proxy=http://127.0.0.1:3128"}, "", false},
      {"http://127.0.0.1:8080",
       {"http_proxy=http://proxy.corp:3128", "no_proxy=localhost,127.0.0.1"},
       "",
       false},
      {"https://127.0.0.1:8443", {"https_proxy=http://proxy.corp:3128"}, "", false},
      {"http://build.example", {"http_proxy=http://127.0.0.1:3128"}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + std::string(" ") + (c.settings.empty() ? "" : c.settings.front()));
    const ProxySettings proxy(c.settings);
    EXPECT_EQ(quillbeck::plainHttpProxy(QString::fromLatin1(c.server)).toStdString(), c.proxy);
    EXPECT_EQ(quillbeck::needsPlainHttpConsent(QString::fromLatin1(c.server)), c.needs);
  }
}

// Requests to the remote address go through a recording proxy on 127.0.0.1
// that answers for the server, so that what would have left the machine is
// seen.
class RecordingProxy {
 public:
  RecordingProxy()
      : listener_([](const std::string&) {
          return qbclient::TestListener::answer(
              200, R"({"name":"mem","role":"member","groups":[],"channels":[]})");
        }) {}
  // The requests that carried the token.
  int withToken(const std::string& token) const {
    int count = 0;
    for (const std::string& request : listener_.requests())
      count += request.find("Bearer " + token) != std::string::npos;
    return count;
  }
  int requests() const { return static_cast<int>(listener_.requests().size()); }

 private:
  qbclient::TestListener listener_;
  const qbclient::ProxyEnvironment environment_{listener_.port()};
};

TEST(PlainHttpConsent, TheReconcileSendsTheTokenUnlessThePersonSaidNo) {
  const struct {
    const char* what;
    PlainHttpAnswer answer;
    bool sent;
  } cases[] = {
      {"never asked", PlainHttpAnswer::None, true},
      {"yes", PlainHttpAnswer::Yes, true},
      {"no", PlainHttpAnswer::No, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qbclient::ConfigDir cfg;
    RecordingProxy proxy;
    ASSERT_TRUE(quillbeck::ConfigStore().update([](quillbeck::Config& config) {
      quillbeck::upsertServer(config, kRemote, "remote-token", QString());
      return true;
    }));
    ASSERT_TRUE(PlainHttpConsent().record(kRemote, c.answer));
    quillbeck::Reconciler reconciler;
    QSignalSpy finished(&reconciler, &quillbeck::Reconciler::finished);
    reconciler.start();
    ASSERT_TRUE(!finished.isEmpty() || finished.wait(30000));
    EXPECT_EQ(proxy.withToken("remote-token"), c.sent ? 1 : 0);
    EXPECT_EQ(proxy.requests(), c.sent ? 1 : 0);
    EXPECT_EQ(finished.takeFirst().at(0).toStringList(), QStringList());
  }
}

// A record that cannot be read may hold the No: the reconcile sends nothing.
TEST(PlainHttpConsent, TheReconcileSendsNoTokenWhenTheRecordCannotBeRead) {
  for (const UnreadableCase& c : kUnreadable) {
    SCOPED_TRACE(c.what);
    qbclient::ConfigDir cfg;
    RecordingProxy proxy;
    ASSERT_TRUE(quillbeck::ConfigStore().update([](quillbeck::Config& config) {
      quillbeck::upsertServer(config, kRemote, "remote-token", QString());
      return true;
    }));
    makeUnreadable(PlainHttpConsent().path(), c.kind);
    quillbeck::Reconciler reconciler;
    QSignalSpy finished(&reconciler, &quillbeck::Reconciler::finished);
    withoutBlocking(PlainHttpConsent().path(), [&] { reconciler.start(); });
    ASSERT_TRUE(!finished.isEmpty() || finished.wait(30000));
    EXPECT_EQ(proxy.requests(), 0);
  }
}

}  // namespace
