// Crash reporting: the real program's crash is recorded by the handler
// beside it, and the next start deals with unsent reports by the user's
// consent.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>

#include "client_testing.h"
#include "crash/crash_kit.h"
#include "crash/crash_setup.h"
#include "desktop_testing.h"

namespace {

namespace fs = std::filesystem;
using qbclient::str;

// A folder that does not exist counts as empty, where directory_iterator would throw. The order of
// the result is unspecified, so callers compare sets or first make sure there is a single report.
std::vector<fs::path> reportsIn(const fs::path& folder) {
  std::vector<fs::path> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().extension() == ".json") out.push_back(e.path());
  }
  return out;
}

TEST(CrashReporting, CrashOfTheProgramIsRecordedWithItsAnnotations) {
  qbdesktop::DesktopHome home;
  const qbtest::RunResult r = qbdesktop::runClient({"--crash-test"}, home.env());
  EXPECT_NE(r.exitCode, 0);
  const fs::path pending = fs::path(home.crashFolder()) / "pending";
  // The handler is a separate process and may finish writing after the client has ended, hence the
  // polling. Asking for exactly one also rules out a crash recorded twice.
  ASSERT_TRUE(qbdesktop::waitFor([&] { return reportsIn(pending).size() == 1; }, 10000));
  const QJsonObject report =
      QJsonDocument::fromJson(QByteArray::fromStdString(qbtest::readFile(reportsIn(pending)[0])))
          .object();
  // The default of true makes a report without this field fail instead of passing as not uploaded.
  EXPECT_EQ(report.value("uploaded").toBool(true), false);
  EXPECT_EQ(report.value("signal").toInt(), SIGABRT);
  const QJsonObject annotations = report.value("annotations").toObject();
  EXPECT_EQ(annotations.value("format").toString(), "minidump");
  EXPECT_EQ(annotations.value("database").toString(), "quillbeck");
  EXPECT_EQ(annotations.value("product").toString(), "quillbeck-client");
  EXPECT_EQ(annotations.value("version").toString(), "0.7.10+g3f9c2ad");
  // A successful set-up logs nothing.
  EXPECT_FALSE(fs::exists(home.crashFolder() + "/crash-setup.log"));
}

class CrashSetup : public ::testing::Test {
 protected:
  // Settings outlive a single test, so they are cleared on both sides; a consent left behind would
  // keep the prompt from coming in the next one.
  void SetUp() override { QSettings().clear(); }
  void TearDown() override { QSettings().clear(); }
  fs::path folder() const { return data_.path() / "crashpad"; }
  // Writes the least a report needs here: the file name gives the id and the only field says
  // whether it was sent.
  void addReport(const std::string& sub, const std::string& id, bool uploaded) {
    qbtest::writeFile(folder() / sub / (id + ".json"),
                      std::string("{\"uploaded\": ") + (uploaded ? "true" : "false") + "}");
  }
  // The callback keeps the pointer to asked, so that vector must outlive the options, while the
  // answer is copied. An empty vector afterwards means that the prompt never came.
  CrashSetupOptions options(std::vector<int>* asked, const QString& answer) {
    CrashSetupOptions o;
    o.dataLocation = QString::fromStdString(data_.str());
    o.programDir = QFileInfo(QString::fromStdString(qbdesktop::clientPath())).absolutePath();
    o.version = "0.7.10+g3f9c2ad";
    o.ask = [asked, answer](int count) {
      asked->push_back(count);
      return answer;
    };
    return o;
  }
  // Returned as a set of ids, so the order in which the folder is read does not matter.
  std::set<std::string> left(const std::string& sub) const {
    std::set<std::string> ids;
    for (const fs::path& p : reportsIn(folder() / sub)) ids.insert(p.stem().string());
    return ids;
  }
  // Opens the database anew for each call, so the answer comes from what the set-up left on disk.
  bool uploadsEnabled() const {
    return crashkit::Database::open(QString::fromStdString(folder().string()))->uploadsEnabled();
  }
  qbtest::TempDir data_{"qbcrash"};
};

TEST_F(CrashSetup, ConsentDecidesWhatHappensToUnsentReports) {
  struct Case {
    const char* what;
    QVariant consent;  // invalid: not set
    QString answer;    // of the prompt, when it comes
    std::vector<int> asked;
    std::set<std::string> pending;
    std::set<std::string> completed;
    bool uploads;
  };
  // The prompt counts p1 and c1 but not c2, which was already sent, hence {2}. Consent moves c1
  // back to pending, refusal removes both unsent reports, and an unknown word leaves the files
  // alone but keeps uploads off.
  const std::vector<Case> cases = {
      {"ask, answered send", QVariant(), "always", {2}, {"p1", "c1"}, {"c2"}, true},
      {"ask, answered don't send", QVariant(), "never", {2}, {}, {"c2"}, false},
      {"always", "always", "", {}, {"p1", "c1"}, {"c2"}, true},
      {"never", "never", "", {}, {}, {"c2"}, false},
      {"an unknown word", "sometimes", "", {}, {"p1"}, {"c1", "c2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without a folder, so neither reports nor the upload setting carry over from
    // the case before.
    fs::remove_all(folder());
    addReport("pending", "p1", false);
    addReport("completed", "c1", false);
    addReport("completed", "c2", true);
    if (c.consent.isValid()) {
      QSettings().setValue("crash/consent", c.consent);
    } else {
      QSettings().remove("crash/consent");
    }
    std::vector<int> asked;
    setUpCrashReporting(options(&asked, c.answer));
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(left("pending"), c.pending);
    EXPECT_EQ(left("completed"), c.completed);
    EXPECT_EQ(uploadsEnabled(), c.uploads);
  }
  // Without unsent reports nobody is asked and uploads stay off.
  fs::remove_all(folder());
  QSettings().remove("crash/consent");
  std::vector<int> asked;
  // The answer is "always" on purpose: had the prompt been used, uploads would have come on.
  setUpCrashReporting(options(&asked, "always"));
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(uploadsEnabled());
  EXPECT_FALSE(fs::exists(folder() / "crash-setup.log"));
}

TEST_F(CrashSetup, MissingHandlerWritesOneLogLinePerStart) {
  std::vector<int> asked;
  CrashSetupOptions o = options(&asked, "never");
  // Replaces the client's folder set by options(), making the handler impossible to find.
  o.programDir = QString::fromStdString(data_.str());  // no handler here
  addReport("pending", "p1", false);
  setUpCrashReporting(o);
  // The second start must add to the log and not replace it, which the count of two lines below
  // shows.
  setUpCrashReporting(o);
  const std::string log = qbtest::readFile(folder() / "crash-setup.log");
  const QStringList lines = QString::fromStdString(log).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 2);
  const QRegularExpression line(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ: no crashpad_handler next to the client \((.*)\)$)");
  const auto m = line.match(lines[0]);
  ASSERT_TRUE(m.hasMatch()) << str(lines[0]);
  EXPECT_EQ(m.captured(1), o.programDir + "/crashpad_handler");
  // Consent is unset and a report is waiting, which would normally bring the prompt; without a
  // handler the set-up stops before asking.
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(left("pending"), std::set<std::string>({"p1"}));  // left alone
}

// Answers the consent prompt when it shows up.
void answerPrompt(const QString& button, bool remember, QString* text) {
  // On the heap because this function returns before the prompt opens; the timer deletes itself
  // once it has found the box. The text pointer is captured too, so its target must live until
  // then.
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [=] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // No message box is up yet, so the timer keeps running and looks again at the next tick.
    if (!box) return;
    timer->stop();
    timer->deleteLater();
    *text = box->windowTitle() + "|" + box->text();
    EXPECT_EQ(box->checkBox()->text(), "Remember my choice");
    EXPECT_FALSE(box->checkBox()->isChecked());
    EXPECT_EQ(box->defaultButton()->text(), "Send report");
    box->checkBox()->setChecked(remember);
    // An empty name stands for closing the window without choosing a button.
    if (button.isEmpty()) {
      box->close();
      return;
    }
    for (QAbstractButton* b : box->buttons()) {
      if (b->text() == button) b->click();
    }
  });
  // Must be started before the prompt is opened: askCrashConsent() blocks until it is answered,
  // and the timer fires inside the box's own event loop.
  timer->start(10);
}

TEST_F(CrashSetup, PromptCountsReportsAndRemembersOnlyWhenTicked) {
  struct Case {
    int count;
    QString button;
    bool remember;
    QString answer;
    QVariant stored;
  };
  // The stored value follows the tick and not the button: the same "Send report" leaves nothing
  // stored in the first case and "always" in the third.
  const std::vector<Case> cases = {
      {1, "Send report", false, "always", QVariant()},
      {3, "Don't send", true, "never", "never"},
      {2, "Send report", true, "always", "always"},
      {1, "", false, "never", QVariant()},  // closed: don't send
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    QSettings().remove("crash/consent");
    QString text;
    answerPrompt(c.button, c.remember, &text);
    EXPECT_EQ(askCrashConsent(c.count), c.answer);
    // One report gets no number; three give " (3 reports)".
    const QString suffix = c.count < 2 ? QString() : QString(" (%1 reports)").arg(c.count);
    EXPECT_EQ(text, "Quillbeck crashed|Quillbeck closed unexpectedly the last time it ran" +
                        suffix +
                        ".\n\nMay we send the crash report to the developers? It contains a "
                        "snapshot of the program's memory at the moment it crashed, plus the "
                        "version and your operating system - no build data and no files.");
    // An absent key reads as an invalid QVariant, so this also proves that nothing was written
    // when the box was not ticked.
    EXPECT_EQ(QSettings().value("crash/consent"), c.stored);
  }
}

}  // namespace
