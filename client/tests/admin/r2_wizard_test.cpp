// The Cloudflare R2 set-up wizard against the local Cloudflare stand-in
// (whose buckets are real buckets on the test S3 server) and the real
// server, which probes the new bucket before it saves the credential: the
// token check, the bucket name checks, a complete run in both key modes
// with the CI credential shown once, a window that cannot be closed while
// the run is under way, and failed runs with and without leftovers.
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTest>

#include "admin/storage/storage_providers.h"
#include "cloudflare_standin.h"
#include "quillbeck/cloudflare_api.h"
#include "scoped_env.h"
#include "storage_fixture.h"

namespace qbadmin {
namespace {

using qbclient::CloudflareStandIn;

// The wizard's widgets.
struct Wizard {
  explicit Wizard(QWidget* w)
      : dialog(qobject_cast<QDialog*>(w)),
        pages(w->findChild<QStackedWidget*>("i7Pages")),
        token(w->findChild<QLineEdit*>("r2Token")),
        tokenCheck(w->findChild<QPushButton*>("r2TokenCheck")),
        tokenStatus(w->findChild<QLabel*>("r2TokenStatus")),
        details(w->findChild<QWidget*>("i7Details")),
        bucket(w->findChild<QLineEdit*>("r2Bucket")),
        bucketCheck(w->findChild<QPushButton*>("r2BucketCheck")),
        availability(w->findChild<QLabel*>("r2Availability")),
        residency(w->findChild<QComboBox*>("r2Residency")),
        log(w->findChild<QPlainTextEdit*>("r2Log")),
        result(w->findChild<QLabel*>("r2ResultText")),
        env(w->findChild<QPlainTextEdit*>("r2Env")) {
    const auto* box = w->findChild<QDialogButtonBox*>();
    create = box ? box->button(QDialogButtonBox::Ok) : nullptr;
    cancel = box ? box->button(QDialogButtonBox::Cancel) : nullptr;
    for (QPushButton* b : w->findChildren<QPushButton*>()) {
      if (b->text() == "Copy") copy = b;
      if (b->text() == "Enter keys I created myself…") ownKeys = b;
    }
    for (QRadioButton* r : w->findChildren<QRadioButton*>())
      if (r->text() == "One key for both - fine for a demo") oneKey = r;
    EXPECT_TRUE(dialog && pages && token && tokenCheck && tokenStatus && details && bucket &&
                bucketCheck && availability && residency && log && result && env && create &&
                cancel && copy && ownKeys && oneKey)
        << "not the wizard";
  }
  // Checks the token and waits for the answer.
  bool checkToken(const QString& text) {
    token->setText(text);
    const QString before = tokenStatus->text();
    tokenCheck->click();
    return qbdesktop::waitFor([&] { return tokenCheck->isEnabled(); }, 60000);
  }
  void typeBucket(const QString& name) {
    bucket->selectAll();
    QTest::keyClick(bucket, Qt::Key_Delete);
    QTest::keyClicks(bucket, name);
  }
  bool runToResult() {
    create->click();
    return qbdesktop::waitFor([&] { return pages->currentIndex() == 2; }, 120000);
  }

  QDialog* dialog;
  QStackedWidget* pages;
  QLineEdit* token;
  QPushButton* tokenCheck;
  QLabel* tokenStatus;
  QWidget* details;
  QLineEdit* bucket;
  QPushButton* bucketCheck;
  QLabel* availability;
  QComboBox* residency;
  QPlainTextEdit* log;
  QLabel* result;
  QPlainTextEdit* env;
  QPushButton* create = nullptr;
  QPushButton* cancel = nullptr;
  QPushButton* copy = nullptr;
  QPushButton* ownKeys = nullptr;
  QRadioButton* oneKey = nullptr;
};

const QString kAvailable = "<span style='color:#35b6d4'>Available.</span>";
QString errorSpan(const QString& text) { return "<span style='color:#e06c75'>" + text + "</span>"; }

class R2Wizard : public StorageTest {
 protected:
  // Opens the wizard from the Storage tab and runs drive on it; the wizard
  // is closed afterwards unless drive closed it.
  void withWizard(MainWindow& window, const std::function<void(Wizard&)>& drive) {
    bool driven = false;
    onModal([&](QWidget* w) {
      EXPECT_EQ(w->windowTitle(), "Set up Cloudflare R2");
      Wizard wizard(w);
      drive(wizard);
      driven = true;
      if (w->isVisible() && wizard.cancel->isEnabled()) wizard.cancel->click();
    });
    storageControl<QPushButton>(window, "storageSetupR2")->click();
    ASSERT_TRUE(settle());
    EXPECT_TRUE(driven);
  }
  std::optional<CloudflareStandIn::MintedToken> token(const std::string& name) const {
    for (const auto& t : cf_.tokens())
      if (t.name == name) return t;
    return std::nullopt;
  }
  // The environment lines as name -> value; also checks there are exactly
  // the five VARN_S3_ lines.
  std::map<QString, QString> envLines(const QString& text) {
    const QStringList lines = text.split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(lines.size(), 5) << text.toStdString();
    std::map<QString, QString> out;
    for (const QString& line : lines) {
      EXPECT_TRUE(line.startsWith("VARN_S3_")) << line.toStdString();
      out[line.section('=', 0, 0)] = line.section('=', 1);
    }
    EXPECT_EQ(out.size(), 5u);
    return out;
  }

  CloudflareStandIn cf_{CloudflareStandIn::Options{"cf-wizard-token-77a1", moto_.endpoint}};
  qbclient::ScopedEnv api_{quillbeck::kCloudflareApiEnv, cf_.apiBase()};
  qbclient::ScopedEnv endpoint_{quillbeck::kR2EndpointEnv, moto_.endpoint};
};

TEST_F(R2Wizard, TwoKeysConnectTheServerAndShowCisKeyOnce) {
  // The CI token comes late, so the run is still under way when the test
  // tries to close the window.
  cf_.delay("POST", "/user/tokens", 1500, 2);
  auto window = adminWindow(kStorageTab);
  QString bucket, envText, resultText, clipboard, logText;
  bool closedWhileRunning = true;
  withWizard(*window, [&](Wizard& w) {
    EXPECT_TRUE(w.details->isHidden());
    EXPECT_FALSE(w.create->isEnabled());
    // No token: nothing is asked of Cloudflare.
    for (const QString& blank : {QString(), QString("   ")}) {
      w.token->setText(blank);
      w.tokenCheck->click();
      EXPECT_EQ(w.tokenStatus->text(), errorSpan("Paste the API token first."));
    }
    EXPECT_TRUE(cf_.requests().empty());

    ASSERT_TRUE(w.checkToken("  " + q(cf_.apiToken()) + " "));
    EXPECT_EQ(w.tokenStatus->text(), "Cloudflare account: <b>Build Team</b>");
    EXPECT_FALSE(w.details->isHidden());
    bucket = w.bucket->text();
    EXPECT_TRUE(QRegularExpression("^quillbeck-builds-[0-9a-f]{6}$").match(bucket).hasMatch())
        << bucket.toStdString();
    EXPECT_EQ(w.availability->text(), kAvailable);
    EXPECT_TRUE(w.create->isEnabled());

    w.create->click();
    EXPECT_EQ(w.pages->currentIndex(), 1);
    EXPECT_FALSE(w.create->isEnabled());
    EXPECT_FALSE(w.cancel->isEnabled());
    // Escape, the close button and reject are all ignored during the run.
    QTest::keyClick(w.dialog, Qt::Key_Escape);
    w.dialog->close();
    w.dialog->reject();
    closedWhileRunning = !w.dialog->isVisible();
    ASSERT_TRUE(qbdesktop::waitFor([&] { return w.pages->currentIndex() == 2; }, 120000));
    resultText = w.result->text();
    envText = w.env->toPlainText();
    logText = w.log->toPlainText();
    EXPECT_FALSE(w.env->isHidden());
    EXPECT_TRUE(w.create->isHidden());
    EXPECT_EQ(w.cancel->text(), "Close");
    EXPECT_TRUE(w.ownKeys->isHidden());
    w.copy->click();
    clipboard = QApplication::clipboard()->text();
    EXPECT_EQ(w.copy->text(), "Copied");
  });
  EXPECT_FALSE(closedWhileRunning);
  EXPECT_EQ(resultText, "<b>Build storage is connected.</b><br>Bucket <b>" + bucket +
                            "</b>.<br><br>This is the <b>only</b> time CI's key is shown. Put it "
                            "into your CI secrets now - Quillbeck keeps no copy.");
  EXPECT_EQ(clipboard, envText);
  const auto lines = envLines(envText);
  const auto ci = token(bucket.toStdString() + "-ci");
  ASSERT_TRUE(ci.has_value());
  EXPECT_EQ(lines.at("VARN_S3_ENDPOINT"), motoEndpoint());
  EXPECT_EQ(lines.at("VARN_S3_REGION"), "auto");
  EXPECT_EQ(lines.at("VARN_S3_BUCKET"), bucket);
  EXPECT_EQ(lines.at("VARN_S3_KEY"), q(ci->id));
  EXPECT_EQ(lines.at("VARN_S3_SECRET"), quillbeck::r2SecretKey(q(ci->value)));
  EXPECT_TRUE(logText.contains("Creating the bucket '" + bucket + "'")) << logText.toStdString();
  EXPECT_TRUE(logText.contains("Creating CI's read+write access token"));
  EXPECT_TRUE(logText.endsWith("Done"));
  EXPECT_TRUE(cf_.hasBucket(cf_.account().id, "eu", bucket.toStdString()));

  // The server holds the server's key, and the tab shows it.
  const QJsonObject storage = serverJson("/api/storage");
  EXPECT_EQ(storage.value("bucket").toString(), bucket);
  const auto server = token(bucket.toStdString() + "-server");
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(storage.value("access_key_hint").toString(), "..." + q(server->id).right(4));
  EXPECT_TRUE(storageControl<QLabel>(*window, "storageStatus")
                  ->text()
                  .contains("<b>Bucket:</b> " + bucket));
  // No secret reached the desktop settings or the configuration.
  const QString config = QString::fromUtf8(qbdesktop::fileBytes(cfg_.file()));
  EXPECT_FALSE(config.contains(q(cf_.apiToken())));
  EXPECT_FALSE(config.contains(lines.at("VARN_S3_SECRET")));
}

TEST_F(R2Wizard, OneKeyServesServerAndCi) {
  auto window = adminWindow(kStorageTab);
  QString envText, bucket;
  withWizard(*window, [&](Wizard& w) {
    ASSERT_TRUE(w.checkToken(q(cf_.apiToken())));
    w.typeBucket("Demo-Builds");  // tested and created in lower case
    EXPECT_EQ(w.availability->text(), kAvailable);
    w.oneKey->setChecked(true);
    ASSERT_TRUE(w.runToResult());
    bucket = "demo-builds";
    envText = w.env->toPlainText();
  });
  ASSERT_EQ(cf_.tokens().size(), 1u);
  const auto shared = token("demo-builds-shared");
  ASSERT_TRUE(shared.has_value());
  const auto lines = envLines(envText);
  EXPECT_EQ(lines.at("VARN_S3_BUCKET"), bucket);
  EXPECT_EQ(lines.at("VARN_S3_KEY"), q(shared->id));
  EXPECT_EQ(serverJson("/api/storage").value("bucket").toString(), bucket);
}

TEST_F(R2Wizard, BucketNamesAreCheckedAgainstTheRulesAndTheAccount) {
  cf_.addBucket(cf_.account().id, "eu", "taken-one");
  auto window = adminWindow(kStorageTab);
  withWizard(*window, [&](Wizard& w) {
    w.typeBucket("kept-name");
    ASSERT_TRUE(w.checkToken(q(cf_.apiToken())));
    EXPECT_EQ(w.bucket->text(), "kept-name") << "a typed name survives the check";
    struct Case {
      QString typed;
      QString shown;
    };
    const std::vector<Case> cases = {
        {"Taken-One",
         errorSpan("That name is already used in this Cloudflare account - pick another.")},
        {"-abc", errorSpan("A bucket name cannot start or end with a hyphen.")},
        {"ab", errorSpan("A bucket name is between 3 and 63 characters long.")},
        {"my_bucket",
         errorSpan("A bucket name uses only lowercase letters, numbers and hyphens - '_' is not "
                   "allowed.")},
        {"free-name", kAvailable},
    };
    for (const Case& c : cases) {
      w.typeBucket(c.typed);
      EXPECT_EQ(w.availability->text(), c.shown) << c.typed.toStdString();
      EXPECT_EQ(w.create->isEnabled(), c.shown == kAvailable) << c.typed.toStdString();
    }
    // The name is taken only in the EU: another residency lists its own.
    w.typeBucket("taken-one");
    EXPECT_FALSE(w.create->isEnabled());
    w.residency->setCurrentIndex(2);  // No restriction
    ASSERT_TRUE(qbdesktop::waitFor([&] { return w.bucketCheck->isEnabled(); }, 60000));
    EXPECT_EQ(w.availability->text(), kAvailable);
    EXPECT_TRUE(w.create->isEnabled());
    w.residency->setCurrentIndex(0);
    ASSERT_TRUE(qbdesktop::waitFor([&] { return w.bucketCheck->isEnabled(); }, 60000));
    EXPECT_FALSE(w.create->isEnabled());
  });
  int listings = 0;
  for (const auto& e : cf_.requests())
    listings += e.method == "GET" && e.path.find("/r2/buckets") != std::string::npos;
  EXPECT_EQ(listings, 3);  // the token check and the two residency changes
}

// A second token check and a residency change run at the same time, and a
// further change comes while both are under way (when the bucket "Check"
// cannot start another listing): the names in the end are the selected
// residency's.
TEST_F(R2Wizard, OverlappingListingsEndWithTheSelectedResidencysNames) {
  cf_.addBucket(cf_.account().id, "", "taken-one");
  cf_.delay("GET", "/accounts/*/r2/buckets", 700);
  auto window = adminWindow(kStorageTab);
  withWizard(*window, [&](Wizard& w) {
    ASSERT_TRUE(w.checkToken(q(cf_.apiToken())));
    w.typeBucket("taken-one");
    EXPECT_EQ(w.availability->text(), kAvailable) << "free in the EU";

    w.tokenCheck->click();            // lists the EU's buckets again
    w.residency->setCurrentIndex(1);  // lists the United States' meanwhile
    w.residency->setCurrentIndex(2);  // no restriction, while both run
    ASSERT_TRUE(qbdesktop::waitFor(
        [&] { return w.tokenCheck->isEnabled() && w.bucketCheck->isEnabled(); }, 60000));
    EXPECT_EQ(w.availability->text(),
              errorSpan("That name is already used in this Cloudflare account - pick another."));
    EXPECT_FALSE(w.create->isEnabled());
  });
  std::vector<std::string> listed;
  for (const auto& e : cf_.requests())
    if (e.method == "GET" && e.path.find("/r2/buckets") != std::string::npos)
      listed.push_back(e.header("cf-r2-jurisdiction"));
  ASSERT_GE(listed.size(), 4u);
  EXPECT_EQ(listed.back(), "");
}

TEST_F(R2Wizard, TokensThatSeeNoOrSeveralAccountsAreRefused) {
  struct Case {
    std::vector<CloudflareStandIn::Account> accounts;
    QString shown;
  };
  const std::vector<Case> cases = {
      {{{"a1", "One"}, {"a2", "Two"}},
       "That token sees several Cloudflare accounts. Create a token scoped to the one account you "
       "want to use."},
      {{}, "That token sees no Cloudflare account."},
  };
  auto window = adminWindow(kStorageTab);
  for (const Case& c : cases) {
    cf_.setAccounts(c.accounts);
    withWizard(*window, [&](Wizard& w) {
      ASSERT_TRUE(w.checkToken(q(cf_.apiToken())));
      EXPECT_EQ(w.tokenStatus->text(), errorSpan(c.shown));
      EXPECT_TRUE(w.details->isHidden());
      EXPECT_FALSE(w.create->isEnabled());
    });
  }
  // A token Cloudflare does not know: the call's own message.
  withWizard(*window, [&](Wizard& w) {
    ASSERT_TRUE(w.checkToken("not-the-token"));
    EXPECT_TRUE(w.tokenStatus->text().startsWith("<span style='color:#e06c75'>"));
    EXPECT_TRUE(w.details->isHidden());
  });
}

TEST_F(R2Wizard, FailedRunsSayWhatIsLeftOver) {
  struct Case {
    const char* name;
    bool keepBucket;  // Cloudflare refuses to delete the bucket again
    QString heading;
  };
  const std::vector<Case> cases = {
      {"rolled back", false, "<b>Nothing was created.</b><br>"},
      {"bucket left over", true, "<b>Set-up failed.</b><br>"},
  };
  auto window = adminWindow(kStorageTab);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's token is made; CI's is refused for lack of permission.
    cf_.refuse("POST", "/user/tokens", 403, 9109, "no right to create tokens", 1, 1);
    if (c.keepBucket) cf_.refuse("DELETE", "/accounts/*/r2/buckets/*", 403, 10000, "denied", 1);
    QString text, bucket;
    bool ownKeysShown = false;
    withWizard(*window, [&](Wizard& w) {
      ASSERT_TRUE(w.checkToken(q(cf_.apiToken())));
      bucket = w.bucket->text();
      ASSERT_TRUE(w.runToResult());
      text = w.result->text();
      ownKeysShown = !w.ownKeys->isHidden();
      EXPECT_TRUE(w.env->isHidden());
      EXPECT_TRUE(w.copy->isHidden());
    });
    EXPECT_TRUE(text.startsWith(c.heading)) << text.toStdString();
    EXPECT_TRUE(text.contains("That token may not create access keys.")) << text.toStdString();
    EXPECT_TRUE(text.contains("guide-object-storage.html#r2-recipe"));
    EXPECT_TRUE(ownKeysShown);
    const QString leftover =
        "<br><br>Could not undo everything - delete this by hand in Cloudflare: <b>bucket " +
        bucket + "</b>";
    EXPECT_EQ(text.endsWith(leftover), c.keepBucket) << text.toStdString();
    EXPECT_EQ(cf_.hasBucket(cf_.account().id, "eu", bucket.toStdString()), c.keepBucket);
    EXPECT_FALSE(serverJson("/api/storage").value("configured").toBool());
  }
}

// The wizard saves the new credential only over the settings the tab read:
// another admin connected a bucket while it was open on a tab that read
// "not connected", so the run is refused, undoes what it created and says
// why; the other admin's bucket stays the one the server serves.
TEST_F(R2Wizard, ARunOverABucketConnectedMeanwhileReplacesNothing) {
  auto window = adminWindow(kStorageTab);
  const QString theirs = freshBucket();
  QString text, bucket;
  withWizard(*window, [&](Wizard& w) {
    ASSERT_TRUE(w.checkToken(q(cf_.apiToken())));
    bucket = w.bucket->text();
    ASSERT_EQ(otherAdmin("PUT", "/api/storage", credentialsBody(theirs)).status, 200);
    ASSERT_TRUE(w.runToResult());
    text = w.result->text();
    EXPECT_TRUE(w.env->isHidden());
  });
  EXPECT_TRUE(text.startsWith("<b>Nothing was created.</b><br>")) << text.toStdString();
  EXPECT_TRUE(
      text.contains("refused the storage settings: the storage settings changed since "
                    "it was read"))
      << text.toStdString();
  EXPECT_EQ(serverJson("/api/storage").value("bucket").toString(), theirs);
  EXPECT_FALSE(cf_.hasBucket(cf_.account().id, "eu", bucket.toStdString()));
  // The tokens it made are gone again.
  ASSERT_FALSE(cf_.tokens().empty());
  for (const auto& t : cf_.tokens()) EXPECT_TRUE(t.deleted) << t.name;
}

TEST_F(R2Wizard, OwnKeysOpenTheCredentialsDialogOnTheAccountsEndpoint) {
  cf_.refuse("POST", "/user/tokens", 403, 9109, "no right to create tokens", 1);
  // The account's own endpoint, not the test server's.
  qbclient::ScopedEnv publicEndpoint{quillbeck::kR2EndpointEnv, ""};
  auto window = adminWindow(kStorageTab);
  QString provider, endpoint, region, title, hint, endpointAfter, regionAfter;
  onModal([&](QWidget* w) {
    Wizard wizard(w);
    ASSERT_TRUE(wizard.checkToken(q(cf_.apiToken())));
    wizard.residency->setCurrentIndex(1);  // United States
    ASSERT_TRUE(qbdesktop::waitFor([&] { return wizard.bucketCheck->isEnabled(); }, 60000));
    ASSERT_TRUE(wizard.runToResult());
    EXPECT_TRUE(wizard.result->text().startsWith("<b>Nothing was created.</b>"));
    onModal(
        [&](QWidget* dialog) {
          title = dialog->windowTitle();
          CredentialFields fields(dialog);
          provider = fields.provider->currentText();
          endpoint = fields.endpoint->text();
          region = fields.region->text();
          hint = fields.hint->text();
          // The account's endpoint is kept by a switch to another provider.
          fields.provider->setCurrentIndex(2);
          endpointAfter = fields.endpoint->text();
          regionAfter = fields.region->text();
          EXPECT_TRUE(clickButton(dialog, "Cancel"));
        },
        w);
    wizard.ownKeys->click();
  });
  storageControl<QPushButton>(*window, "storageSetupR2")->click();
  ASSERT_TRUE(settle());
  EXPECT_EQ(title, "Connect Cloudflare R2");
  EXPECT_EQ(provider, "Cloudflare R2");
  EXPECT_EQ(endpoint, "https://" + q(cf_.account().id) + ".us.r2.cloudflarestorage.com");
  EXPECT_EQ(region, "auto");
  EXPECT_EQ(hint, storageProviderPresets()[0].hint);
  EXPECT_EQ(endpointAfter, endpoint);
  EXPECT_EQ(regionAfter, "fsn1");
  // Nothing was connected.
  EXPECT_FALSE(serverJson("/api/storage").value("configured").toBool());
}

}  // namespace
}  // namespace qbadmin
