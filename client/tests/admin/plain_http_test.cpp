// Sending a server's token over plain http to another machine: after the
// person's No in the console no sender sends that token there (the
// reconcile, the scheduled syncs, the channel browser, the subscription
// details), the question never comes while the window is being made, and an
// earlier release's kept Yes still counts.
#include <QAbstractButton>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QUrl>

#include "admin/admin_page.h"
#include "admin_fixture.h"
#include "common/plain_http_questions.h"
#include "common/server_helpers.h"
#include "pages/servers/servers_page.h"
#include "pages/subscriptions/subscriptions_page.h"
#include "quillbeck/config_store.h"
#include "quillbeck/plain_http_consent.h"

namespace qbadmin {
namespace {

using qbclient::TestListener;

// A plain-http address of another machine (TEST-NET-1). Requests to it go
// through a recording proxy on 127.0.0.1 that answers for the server, so
// that whatever would have left the machine is seen; loopback addresses
// never use the proxy.
const QString kRemote = QStringLiteral("http://192.0.2.10:8080");
const std::string kToken = "remote-admin-token";

class PlainHttp : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    // As the program wires them: the scheduler gives the reconcile its asker.
    scheduler_.setReconciler(&reconciler_);
    ASSERT_TRUE(quillbeck::ConfigStore().update([this](quillbeck::Config& config) {
      quillbeck::upsertServer(config, kRemote, q(kToken), q(installs_.str()));
      return true;
    }));
  }
  // A subscription of the remote server's channel "nightly".
  void follow() {
    ASSERT_TRUE(quillbeck::ConfigStore().update([this](quillbeck::Config& config) {
      quillbeck::Subscription sub;
      sub.name = "nightly";
      sub.server = kRemote;
      sub.channel = "nightly";
      sub.dir = q(installs_.str()) + "/nightly";
      sub.token = q(kToken);
      config.subscriptions.append(sub);
      return true;
    }));
  }
  // The requests that reached the remote server with its token.
  std::vector<std::string> withToken() const {
    std::vector<std::string> lines;
    for (const std::string& request : proxy_.requests())
      if (request.find("Bearer " + kToken) != std::string::npos)
        lines.push_back(request.substr(0, request.find("\r\n")));
    return lines;
  }
  // Whether a request for exactly that path reached the remote server.
  bool arrived(const std::string& path) const {
    for (const std::string& request : proxy_.requests())
      if (request.find(path + " HTTP/1.1") != std::string::npos) return true;
    return false;
  }
  // The requests for the user's assignments (a walk's own) that carried
  // the token: other senders (the scheduler's syncs, the Admin page's tabs)
  // may carry it at the same time.
  size_t assignmentsAskedWithToken() const {
    size_t n = 0;
    for (const std::string& line : withToken()) n += line.find("/api/me ") != std::string::npos;
    return n;
  }
  bool sentWithToken(const std::string& path) const {
    for (const std::string& line : withToken())
      if (line.find(path) != std::string::npos) return true;
    return false;
  }
  // One reconcile walk that starts now, to its end (after the one that
  // runs, if any).
  void reconcile() {
    QSignalSpy finished(&reconciler_, &quillbeck::Reconciler::finished);
    reconciler_.startOrFollow();
    ASSERT_TRUE(
        qbdesktop::waitFor([&] { return !finished.isEmpty() && !reconciler_.running(); }, 30000));
  }
  // One sync of the subscription to its end; its status line.
  QString sync() {
    QSignalSpy ended(&scheduler_, &SyncScheduler::syncEnded);
    scheduler_.enqueue("nightly", true);
    EXPECT_TRUE(!ended.isEmpty() || ended.wait(60000));
    return scheduler_.status("nightly");
  }

  qbtest::TempDir installs_{"qbplain"};
  TestListener proxy_{[](const std::string& request) {
    if (request.find("/api/channels/nightly ") != std::string::npos)
      return TestListener::answer(404, R"({"error":"channel not found"})");
    if (request.find("/api/channels ") != std::string::npos)
      return TestListener::answer(200, R"({"schema_version":1,"channels":[]})");
    return TestListener::answer(200,
                                R"({"name":"carol","role":"admin","groups":[],"channels":[]})");
  }};
  const qbclient::ProxyEnvironment remote_{proxy_.port()};
};

// The person's No in the console holds the token back from every sender;
// their Yes lets each of them send it again.
TEST_F(PlainHttp, AfterANoInTheConsoleNoSenderSendsTheToken) {
  auto window = makeWindow();
  window->show();
  QStringList boxes;
  onModal([&boxes](QWidget* modal) {
    auto* question = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(question, nullptr);
    boxes << question->text();
    onModal(
        [&boxes](QWidget* note) {
          boxes << qobject_cast<QMessageBox*>(note)->text();
          qobject_cast<QMessageBox*>(note)->button(QMessageBox::Ok)->click();
        },
        modal);
    question->button(QMessageBox::No)->click();
  });
  window->showPage<AdminPage>();
  ASSERT_TRUE(
      qbdesktop::waitFor([&] { return stateTitle(*window) == "The token was not sent"; }, 20000))
      << boxes.join('|').toStdString();
  ASSERT_EQ(boxes.size(), 2);

  // The reconcile, a sync, the channel browser and the subscription's
  // details all run after the No; none of them carries the token there.
  EXPECT_EQ(withToken(), std::vector<std::string>());
  follow();
  reconcile();
  EXPECT_TRUE(
      sync().startsWith("'nightly': nothing was sent to http://192.0.2.10:8080 - you "
                        "chose not to send its token over plain http  ("))
      << scheduler_.status("nightly").toStdString();
  window->page<ServersPage>()->selectServer(kRemote);
  window->page<ServersPage>()->loadServerChannels();
  window->page<SubscriptionsPage>()->fetchChannelDetails("nightly");
  // The browser's and the details' requests go out without the token; once
  // both arrived, nothing with the token can still be on its way.
  ASSERT_TRUE(qbdesktop::waitFor(
      [this] { return arrived("/api/channels") && arrived("/api/channels/nightly"); }, 20000));
  EXPECT_EQ(withToken(), std::vector<std::string>());

  // A Yes (the state page's Ping asks again) lets every sender send it.
  onModal(
      [](QWidget* modal) { qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Yes)->click(); });
  ASSERT_TRUE(clickButton(frameControl<QWidget>(*window, "adminStatePage"), "Ping"));
  ASSERT_TRUE(
      qbdesktop::waitFor([&] { return window->page<AdminPage>()->hasAdminAccess(); }, 20000));
  EXPECT_TRUE(sentWithToken("/api/me"));
  // The Yes itself starts a walk: it has asked before the one below is
  // counted.
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !reconciler_.running(); }, 30000));
  const size_t before = assignmentsAskedWithToken();
  reconcile();
  EXPECT_EQ(assignmentsAskedWithToken(), before + 1);
  sync();
  EXPECT_TRUE(sentWithToken("/api/channels/nightly"));
}

// With Admin as the page the window opens on, the question is not asked
// while the window is made (it would hold the tray, the reconcile and the
// syncs until answered): it comes when the person opens the page, as a box
// when nothing asked before, or as the question the reconcile raised.
TEST_F(PlainHttp, WithAdminAsTheLastPageTheQuestionWaitsForThePersonToOpenIt) {
  // The second time the No kept the first time is there: a box asks again.
  for (const bool raisedBefore : {true, false}) {
    SCOPED_TRACE(raisedBefore ? "raised by the reconcile" : "after the No, by nothing since");
    QSettings().setValue("ui/section", 4);
    // Every box that shows is seen; the question's is answered No.
    QStringList boxes;
    QTimer boxWatch;
    boxWatch.setInterval(10);
    QObject::connect(&boxWatch, &QTimer::timeout, [&boxes] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      boxes << box->text();
      QAbstractButton* no = box->button(QMessageBox::No);
      (no ? no : box->button(QMessageBox::Ok))->click();
    });
    boxWatch.start();
    auto window = makeWindow();
    EXPECT_TRUE(boxes.isEmpty()) << "asked while the window was being made";
    EXPECT_EQ(window->navigation()->currentRow(), 4);
    EXPECT_EQ(stateTitle(*window), "The token was not sent yet");
    EXPECT_EQ(withToken(), std::vector<std::string>());
    if (raisedBefore) {
      // Meanwhile the rest of the client runs: the reconcile holds the token
      // back and raises the question.
      reconcile();
      ASSERT_TRUE(qbdesktop::waitFor(
          [] { return !PlainHttpQuestions::instance()->waiting().isEmpty(); }, 20000));
      EXPECT_EQ(withToken(), std::vector<std::string>());
    }

    // The person opens the window on the Admin page: now the question comes.
    window->show();
    if (raisedBefore) {
      QPushButton* no = nullptr;
      ASSERT_TRUE(qbdesktop::waitFor(
          [&] { return (no = window->findChild<QPushButton*>("adminPlainHttpNo")) != nullptr; },
          20000));
      no->click();
    }
    ASSERT_TRUE(
        qbdesktop::waitFor([&] { return stateTitle(*window) == "The token was not sent"; }, 20000));
    // A box asks (and says what was held back) only when nothing asked before.
    EXPECT_EQ(boxes.size(), raisedBefore ? 0 : 2) << boxes.join('|').toStdString();
    EXPECT_EQ(quillbeck::PlainHttpConsent().answer(kRemote), quillbeck::PlainHttpAnswer::No);
    EXPECT_EQ(withToken(), std::vector<std::string>());
  }
}

// A server nobody was asked about: the reconcile, the scheduled syncs and
// the pages' reads hold its token back from the start, the question is
// raised once (tray notice, the Servers page's row) and no box holds the
// window; the person's answer there is kept, and only a Yes lets the
// senders send.
struct NeverAskedCase {
  const char* button;
  quillbeck::PlainHttpAnswer kept;
  bool sends;
  const char* statusAfter;
};

class NeverAsked : public PlainHttp, public ::testing::WithParamInterface<NeverAskedCase> {};

TEST_P(NeverAsked, NothingIsSentUntilThePersonAnswersOnTheServersPage) {
  const NeverAskedCase& c = GetParam();
  follow();
  BoxWatch boxes;
  QSignalSpy raised(PlainHttpQuestions::instance(), &PlainHttpQuestions::raised);
  auto window = makeWindow();
  window->show();

  // The start's senders: the reconcile, a sync, the browser's channel read.
  reconcile();
  EXPECT_TRUE(
      sync().startsWith("'nightly': nothing was sent to http://192.0.2.10:8080 - its "
                        "token waits for your answer about plain http  ("))
      << scheduler_.status("nightly").toStdString();
  window->page<ServersPage>()->selectServer(kRemote);
  window->page<ServersPage>()->loadServerChannels();
  reconcile();
  sync();
  ASSERT_TRUE(qbdesktop::waitFor([this] { return arrived("/api/channels"); }, 20000));
  EXPECT_EQ(withToken(), std::vector<std::string>());
  EXPECT_EQ(quillbeck::PlainHttpConsent().answer(kRemote), quillbeck::PlainHttpAnswer::None);

  // Asked once, on the Servers page, without a box.
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !raised.isEmpty(); }, 20000));
  EXPECT_EQ(raised.size(), 1);
  EXPECT_FALSE(boxes.boxed);
  window->showPage<ServersPage>();
  auto* row = window->findChild<QWidget*>("plainHttpQuestion");
  ASSERT_NE(row, nullptr);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return row->isVisible(); }, 20000));
  EXPECT_EQ(row->findChild<QLabel*>("plainHttpQuestionText")->text().toStdString(),
            "Send the token to 192.0.2.10:8080 over plain http? Anyone on the way could read "
            "it; nothing is sent to it until you answer.");
  row->findChild<QPushButton*>(c.button)->click();
  EXPECT_FALSE(row->isVisible());
  EXPECT_EQ(quillbeck::PlainHttpConsent().answer(kRemote), c.kept);

  // After the answer: the senders again, and no second question.
  reconcile();
  EXPECT_TRUE(sync().startsWith(c.statusAfter)) << scheduler_.status("nightly").toStdString();
  EXPECT_EQ(sentWithToken("/api/me"), c.sends);
  EXPECT_EQ(sentWithToken("/api/channels/nightly"), c.sends);
  if (!c.sends) {
    EXPECT_EQ(withToken(), std::vector<std::string>());
  }
  EXPECT_EQ(raised.size(), 1);
  EXPECT_FALSE(boxes.boxed);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, NeverAsked,
    ::testing::Values(NeverAskedCase{"plainHttpYes", quillbeck::PlainHttpAnswer::Yes, true,
                                     "'nightly': "},
                      NeverAskedCase{"plainHttpNo", quillbeck::PlainHttpAnswer::No, false,
                                     "'nightly': nothing was sent to http://192.0.2.10:8080 - "
                                     "you chose not to send its token over plain http  ("}),
    [](const ::testing::TestParamInfo<NeverAskedCase>& info) {
      return std::string(info.param.sends ? "Yes" : "No");
    });

// The person's Yes while a walk runs that has passed the server already:
// one more walk follows at once and sends the token, instead of the next
// interval's.
TEST_F(PlainHttp, AYesWhileAWalkRunsIsFollowedByAWalkThatSendsTheToken) {
  // A server after the remote one that holds its answer, so that the walk
  // is still running when the person answers.
  auto slow = std::make_unique<TestListener>([](const std::string&) { return std::string(); });
  ASSERT_TRUE(quillbeck::ConfigStore().update([&](quillbeck::Config& config) {
    quillbeck::upsertServer(config, q(slow->url()), "slow-token", q(installs_.str()));
    return true;
  }));
  QSignalSpy finished(&reconciler_, &quillbeck::Reconciler::finished);
  reconciler_.start();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !slow->requests().empty(); }, 30000));
  ASSERT_EQ(PlainHttpQuestions::instance()->waiting(), QStringList{kRemote});
  EXPECT_EQ(withToken(), std::vector<std::string>());
  QString why;
  ASSERT_TRUE(PlainHttpQuestions::instance()->answer(kRemote, true, &why)) << why.toStdString();
  slow.reset();  // the running walk ends
  ASSERT_TRUE(qbdesktop::waitFor([&] { return sentWithToken("/api/me"); }, 30000));
  EXPECT_TRUE(qbdesktop::waitFor([&] { return finished.count() == 2; }, 30000));
}

// The question that a background sender raised waits (tray, Servers page)
// when the person opens the Admin page on that server: the page shows the
// same question with its answers, and no box asks a second time. A Yes
// there lets the check and the pages read again with the token (the
// subscription's channel among them); a No leaves the page saying that the
// token was not sent.
class WaitingQuestion : public PlainHttp, public ::testing::WithParamInterface<bool> {};

TEST_P(WaitingQuestion, TheAdminPageShowsTheWaitingQuestionInsteadOfAskingAgain) {
  const bool yes = GetParam();
  follow();
  BoxWatch boxes;
  QSignalSpy raised(PlainHttpQuestions::instance(), &PlainHttpQuestions::raised);
  auto window = makeWindow();
  window->show();
  // The Subscriptions page reads the channel without the token meanwhile.
  window->showPage<SubscriptionsPage>();
  reconcile();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !raised.isEmpty(); }, 20000));
  ASSERT_TRUE(qbdesktop::waitFor([this] { return arrived("/api/channels/nightly"); }, 20000));
  EXPECT_FALSE(sentWithToken("/api/channels/nightly"));

  window->showPage<AdminPage>();
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] { return stateTitle(*window) == "The token was not sent yet"; }, 20000));
  auto* answer = window->findChild<QPushButton*>(yes ? "adminPlainHttpYes" : "adminPlainHttpNo");
  ASSERT_NE(answer, nullptr);
  EXPECT_TRUE(answer->isVisible());
  EXPECT_FALSE(boxes.boxed);
  EXPECT_EQ(withToken(), std::vector<std::string>());
  answer->click();
  EXPECT_EQ(quillbeck::PlainHttpConsent().answer(kRemote),
            yes ? quillbeck::PlainHttpAnswer::Yes : quillbeck::PlainHttpAnswer::No);
  EXPECT_EQ(PlainHttpQuestions::instance()->waiting(), QStringList());
  if (yes) {
    ASSERT_TRUE(
        qbdesktop::waitFor([&] { return window->page<AdminPage>()->hasAdminAccess(); }, 20000));
    EXPECT_TRUE(sentWithToken("/api/me"));
    // The page built before the answer reads its channel again.
    EXPECT_TRUE(
        qbdesktop::waitFor([this] { return sentWithToken("/api/channels/nightly"); }, 20000));
  } else {
    ASSERT_TRUE(
        qbdesktop::waitFor([&] { return stateTitle(*window) == "The token was not sent"; }, 20000));
    EXPECT_EQ(withToken(), std::vector<std::string>());
  }
  EXPECT_FALSE(boxes.boxed);
}

INSTANTIATE_TEST_SUITE_P(Answers, WaitingQuestion, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Yes" : "No");
                         });

// The command-line client keeps an answer while the window's question waits:
// the question ends on the Servers page too (the record is read again), and
// the senders send.
TEST_F(PlainHttp, AnAnswerKeptByTheCommandLineEndsTheWaitingQuestion) {
  QSignalSpy raised(PlainHttpQuestions::instance(), &PlainHttpQuestions::raised);
  QSignalSpy answered(PlainHttpQuestions::instance(), &PlainHttpQuestions::answered);
  auto window = makeWindow();
  window->show();
  reconcile();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !raised.isEmpty(); }, 20000));
  window->showPage<ServersPage>();
  auto* row = window->findChild<QWidget*>("plainHttpQuestion");
  ASSERT_NE(row, nullptr);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return row->isVisible(); }, 20000));

  std::map<std::string, std::string> env;
  env["QUILLBECK_CONFIG_DIR"] = QFileInfo(quillbeck::configPath()).absolutePath().toStdString();
  const qbtest::RunResult kept = qbtest::run(
      {qbtest::inBuild(QUILLBECK_CLI_PATH), "server", "plain-http", kRemote.toStdString(), "yes"},
      env);
  ASSERT_EQ(kept.exitCode, 0) << kept.out << kept.err;
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !row->isVisible(); }, 20000));
  ASSERT_EQ(answered.size(), 1);
  EXPECT_TRUE(answered.at(0).at(1).toBool());
  EXPECT_EQ(PlainHttpQuestions::instance()->waiting(), QStringList());
  reconcile();
  EXPECT_TRUE(sentWithToken("/api/me"));
}

// A Yes that an earlier release kept in the desktop settings is the shared
// record's Yes: the person is not asked again and the senders may send.
TEST_F(PlainHttp, AYesKeptByAnEarlierReleaseStillCounts) {
  const QString legacy = "security/plain_http_" + QUrl::toPercentEncoding(kRemote);
  QSettings().setValue(legacy, true);
  EXPECT_EQ(plainHttpAnswer(kRemote), PlainHttpAnswer::Yes);
  EXPECT_EQ(quillbeck::PlainHttpConsent().answer(kRemote), quillbeck::PlainHttpAnswer::Yes);
  EXPECT_FALSE(QSettings().contains(legacy));
  // No question: the Yes is in the record.
  EXPECT_TRUE(confirmCredentialOver(nullptr, kRemote));
  EXPECT_EQ(sendableToken(quillbeck::ConfigStore().read(), kRemote).tokenFor(QUrl(kRemote)),
            q(kToken));
}

// A No that cannot be kept (a folder holds the record's place) is said in
// the box, with what holds the tokens back meanwhile: a record that cannot
// be read holds back every plain-http token.
TEST_F(PlainHttp, ANoThatCannotBeKeptIsSaid) {
  ASSERT_TRUE(QDir().mkpath(quillbeck::PlainHttpConsent().path() + "/inside"));
  QString note;
  onModal([&note](QWidget* modal) {
    onModal(
        [&note](QWidget* second) {
          note = qobject_cast<QMessageBox*>(second)->text();
          qobject_cast<QMessageBox*>(second)->button(QMessageBox::Ok)->click();
        },
        modal);
    qobject_cast<QMessageBox*>(modal)->button(QMessageBox::No)->click();
  });
  EXPECT_FALSE(confirmCredentialOver(nullptr, kRemote));
  EXPECT_TRUE(note.startsWith("Your token or invite code was not sent to 192.0.2.10:8080"))
      << note.toStdString();
  EXPECT_TRUE(note.contains("Your answer could not be kept (" +
                            quillbeck::PlainHttpConsent().path() + " cannot be read: "))
      << note.toStdString();
  EXPECT_TRUE(note.contains("no server's token is sent over plain http")) << note.toStdString();
}

}  // namespace
}  // namespace qbadmin
