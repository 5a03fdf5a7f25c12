// The Storage tab's build storage section against the real server and the
// test S3 server: the status line and buttons, connecting through the bucket
// credentials dialog (its provider presets, its Test, the fields it sends),
// testing and forgetting the saved settings, an older server, and secrets
// kept off plain http to another machine.
#include <QDialog>
#include <QPushButton>
#include <QSpinBox>

#include "admin/storage/storage_providers.h"
#include "client_testing.h"
#include "common/server_helpers.h"
#include "standin_http.h"
#include "storage_fixture.h"

namespace qbadmin {
namespace {

const QString kNotConnected =
    "Build storage: not connected. Connect a bucket so publishers can push builds and your team "
    "can sync them.";

TEST_F(StorageTest, ConnectShowsTheBucketThenTestAndForget) {
  auto window = adminWindow(kStorageTab);
  EXPECT_EQ(storageControl<QLabel>(*window, "storageStatus")->text(), kNotConnected);
  EXPECT_FALSE(storageControl<QPushButton>(*window, "storageTest")->isEnabled());
  EXPECT_TRUE(storageControl<QPushButton>(*window, "storageForget")->isHidden());

  const QString bucket = freshBucket();
  onModal([&](QWidget* dialog) {
    EXPECT_EQ(dialog->windowTitle(), "Connect S3-compatible storage");
    CredentialFields fields(dialog);
    fields.fill(motoEndpoint(), "us-east-1", bucket, "AKIATESTKEY1234", "test-secret");
    EXPECT_TRUE(clickButton(dialog, "Connect"));
  });
  storageControl<QPushButton>(*window, "storageConnectS3")->click();
  ASSERT_TRUE(settle());

  const QJsonObject saved = serverJson("/api/storage");
  EXPECT_TRUE(saved.value("configured").toBool());
  EXPECT_EQ(saved.value("bucket").toString(), bucket);
  EXPECT_EQ(storageControl<QLabel>(*window, "storageStatus")->text(),
            "<b>S3-compatible storage</b> &nbsp;&middot;&nbsp; <b>Bucket:</b> " + bucket +
                " &nbsp;&middot;&nbsp; <b>Endpoint:</b> " + motoEndpoint() +
                " &nbsp;&middot;&nbsp; <b>Key:</b> ...1234");
  EXPECT_TRUE(storageControl<QPushButton>(*window, "storageTest")->isEnabled());
  EXPECT_FALSE(storageControl<QPushButton>(*window, "storageForget")->isHidden());

  QString text, title;
  answerBox(QMessageBox::Ok, &text, &title);
  storageControl<QPushButton>(*window, "storageTest")->click();
  ASSERT_TRUE(settle());
  EXPECT_EQ(title, "Storage");
  EXPECT_EQ(text, "Bucket '" + bucket + "' is reachable with the saved key.");

  // Declining the question sends nothing; agreeing removes the settings.
  answerBox(QMessageBox::No, &text, &title);
  storageControl<QPushButton>(*window, "storageForget")->click();
  ASSERT_TRUE(settle());
  EXPECT_EQ(title, "Forget build storage");
  EXPECT_TRUE(serverJson("/api/storage").value("configured").toBool());
  answerBox(QMessageBox::Yes, nullptr);
  storageControl<QPushButton>(*window, "storageForget")->click();
  ASSERT_TRUE(settle());
  EXPECT_FALSE(serverJson("/api/storage").value("configured").toBool());
  EXPECT_EQ(storageControl<QLabel>(*window, "storageStatus")->text(), kNotConnected);
  EXPECT_TRUE(storageControl<QPushButton>(*window, "storageForget")->isHidden());
  EXPECT_FALSE(storageControl<QPushButton>(*window, "storageTest")->isEnabled());
}

TEST_F(StorageTest, RefusedConnectAndFailedTestShowTheServersText) {
  const QString bucket = connectBuildBucket();
  auto window = adminWindow(kStorageTab);
  const QString before = storageControl<QLabel>(*window, "storageStatus")->text();

  // A bucket that does not exist: the server's probe refuses it.
  const auto refused =
      team_.call("POST", "/api/storage/test", credentialsBody("no-such-bucket-4711"));
  ASSERT_EQ(refused.status, 400);
  const QString refusal =
      QJsonDocument::fromJson(QByteArray::fromStdString(refused.body)).object()["error"].toString();
  ASSERT_FALSE(refusal.isEmpty());
  QString probeError, boxText, boxTitle;
  onModal([&](QWidget* dialog) {
    CredentialFields fields(dialog);
    fields.fill(motoEndpoint(), "us-east-1", "no-such-bucket-4711", "AKIATESTKEY1234",
                "test-secret");
    // The dialog's own Test shows the refusal in the dialog and keeps it open.
    EXPECT_TRUE(clickButton(dialog, "Test"));
    // The outcome shows once the server answered.
    EXPECT_TRUE(qbdesktop::waitFor([&] { return !fields.status->text().isEmpty(); }, 60000));
    probeError = fields.status->text();
    EXPECT_TRUE(dialog->isVisible());
    // The admin error box follows once the dialog has gone.
    onModal(
        [&](QWidget* box) {
          auto* message = qobject_cast<QMessageBox*>(box);
          ASSERT_NE(message, nullptr);
          boxText = message->text();
          boxTitle = message->windowTitle();
          message->button(QMessageBox::Ok)->click();
        },
        dialog);
    EXPECT_TRUE(clickButton(dialog, "Connect"));
  });
  storageControl<QPushButton>(*window, "storageConnectR2")->click();
  ASSERT_TRUE(settle());
  // The probe's text ends with the S3 server's answer, which names a
  // request id of its own each time; the server's words come before it.
  const QString words = refusal.section(" (", 0, 0);
  ASSERT_FALSE(words.isEmpty());
  EXPECT_TRUE(probeError.startsWith("<span style='color:#e06c75'>" + words.toHtmlEscaped()))
      << probeError.toStdString();
  EXPECT_TRUE(probeError.endsWith("</span>"));
  EXPECT_FALSE(probeError.contains("<?xml")) << "escaped";
  EXPECT_EQ(boxTitle, "Connect storage");
  EXPECT_TRUE(boxText.startsWith("Connect storage failed: " + words)) << boxText.toStdString();
  QString text;
  EXPECT_EQ(serverJson("/api/storage").value("bucket").toString(), bucket);
  EXPECT_EQ(storageControl<QLabel>(*window, "storageStatus")->text(), before);

  // The dialog's Test with good credentials.
  QString reachable;
  onModal([&](QWidget* dialog) {
    CredentialFields fields(dialog);
    fields.fill(motoEndpoint(), "us-east-1", bucket, "AKIAOTHER9876", "s");
    EXPECT_TRUE(clickButton(dialog, "Test"));
    // The outcome shows once the server answered.
    EXPECT_TRUE(qbdesktop::waitFor([&] { return !fields.status->text().isEmpty(); }, 60000));
    reachable = fields.status->text();
    EXPECT_TRUE(clickButton(dialog, "Cancel"));
  });
  storageControl<QPushButton>(*window, "storageConnectS3")->click();
  ASSERT_TRUE(settle());
  EXPECT_EQ(reachable, "<span style='color:#35b6d4'>Bucket reachable.</span>");

  // Forgetting on the server behind the tab's back: Test now fails with
  // the server's own text in the admin error box.
  ASSERT_EQ(team_.call("DELETE", "/api/storage").status, 200);
  const auto expected = team_.call("POST", "/api/storage/test", "{}");
  ASSERT_EQ(expected.status, 400);
  QString title;
  answerBox(QMessageBox::Ok, &text, &title);
  storageControl<QPushButton>(*window, "storageTest")->click();
  ASSERT_TRUE(settle());
  EXPECT_EQ(title, "Test storage");
  const QString serverError = QJsonDocument::fromJson(QByteArray::fromStdString(expected.body))
                                  .object()["error"]
                                  .toString();
  EXPECT_EQ(text, "Test storage failed: " + serverError);
}

// The dialog opened on each preset, then switched to another provider.
TEST_F(StorageTest, PresetsFillEndpointAndRegion) {
  auto window = adminWindow(kStorageTab);
  const QList<StorageProviderPreset> presets = storageProviderPresets();
  ASSERT_EQ(presets.size(), 5);
  struct Case {
    const char* name;
    int preset;
    QString givenEndpoint, givenRegion;
    QString typedEndpoint;  // typed before switching, when not empty
    int switchTo;
    QString provider, endpointBefore, regionBefore, endpointAfter, regionAfter;
  };
  const QString r2Pattern = presets[0].endpointPattern;
  const QString example = presets[4].endpointPattern;
  const std::vector<Case> cases = {
      {"generic, then AWS keeps the example",
       4,
       {},
       {},
       {},
       1,
       "MinIO / other S3-compatible",
       example,
       "us-east-1",
       example,
       "eu-central-1"},
      {"R2 placeholder, then B2 replaces it",
       0,
       {},
       {},
       {},
       3,
       "Cloudflare R2",
       r2Pattern,
       "auto",
       presets[3].endpointPattern,
       "us-west-004"},
      {"a typed endpoint survives a switch",
       0,
       {},
       {},
       "https://s3.mine.test",
       2,
       "Cloudflare R2",
       r2Pattern,
       "auto",
       "https://s3.mine.test",
       "fsn1"},
      {"the caller's endpoint and region win",
       0,
       "https://acc.eu.r2.test",
       "weur",
       {},
       0,
       "Cloudflare R2",
       "https://acc.eu.r2.test",
       "weur",
       "https://acc.eu.r2.test",
       "weur"},
      {"an index out of range is clamped",
       9,
       {},
       {},
       {},
       4,
       "MinIO / other S3-compatible",
       example,
       "us-east-1",
       example,
       "us-east-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QString provider, endpointBefore, regionBefore, endpointAfter, regionAfter, hint;
    onModal([&](QWidget* dialog) {
      CredentialFields f(dialog);
      provider = f.provider->currentText();
      endpointBefore = f.endpoint->text();
      regionBefore = f.region->text();
      hint = f.hint->text();
      if (!c.typedEndpoint.isEmpty()) f.endpoint->setText(c.typedEndpoint);
      f.provider->setCurrentIndex(c.switchTo);
      endpointAfter = f.endpoint->text();
      regionAfter = f.region->text();
      EXPECT_EQ(f.endpoint->placeholderText(), presets[c.switchTo].endpointPattern);
      EXPECT_TRUE(clickButton(dialog, "Cancel"));
    });
    const QJsonObject result = window->page<AdminPage>()->tab<StorageTab>()->editStorageCredentials(
        "T", "intro", c.preset, "Go", c.givenEndpoint, c.givenRegion);
    EXPECT_TRUE(result.isEmpty());
    EXPECT_EQ(provider, c.provider);
    EXPECT_EQ(endpointBefore, c.endpointBefore);
    EXPECT_EQ(regionBefore, c.regionBefore);
    EXPECT_EQ(endpointAfter, c.endpointAfter);
    EXPECT_EQ(regionAfter, c.regionAfter);
    EXPECT_EQ(hint, presets[std::clamp(c.preset, 0, 4)].hint);
  }
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(presets[i].endpointPattern.contains('<')) << i;
  EXPECT_FALSE(example.contains('<'));
  // A cancelled connect sent nothing.
  EXPECT_FALSE(serverJson("/api/storage").value("configured").toBool());
}

TEST_F(StorageTest, TheSecretIsSentAsTypedAndTheOtherFieldsTrimmed) {
  auto window = adminWindow(kStorageTab);
  onModal([&](QWidget* dialog) {
    CredentialFields(dialog).fill(" https://s3.x.test ", " r1 ", " bucket-a ", " AK ", " s3cret ");
    EXPECT_TRUE(clickButton(dialog, "Save"));
  });
  const QJsonObject sent = window->page<AdminPage>()->tab<StorageTab>()->editStorageCredentials(
      "T", "i", 4, "Save", {}, {});
  EXPECT_EQ(sent, QJsonObject({{"endpoint", "https://s3.x.test"},
                               {"region", "r1"},
                               {"bucket", "bucket-a"},
                               {"access_key", "AK"},
                               {"secret_key", " s3cret "}}));
  // Empty fields go out as empty texts, all five keys present.
  onModal([&](QWidget* dialog) {
    CredentialFields(dialog).fill("", "", "", "", "");
    EXPECT_TRUE(clickButton(dialog, "Save"));
  });
  const QJsonObject empty = window->page<AdminPage>()->tab<StorageTab>()->editStorageCredentials(
      "T", "i", 4, "Save", {}, {});
  EXPECT_EQ(empty.keys(),
            QStringList({"access_key", "bucket", "endpoint", "region", "secret_key"}));
}

TEST(StorageProviderName, ByHostSuffix) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"https://abc.r2.cloudflarestorage.com", "Cloudflare R2"},
      {"https://abc.EU.R2.CloudflareStorage.com", "Cloudflare R2"},
      {"https://s3.eu-central-1.amazonaws.com", "AWS S3"},
      {"https://fsn1.your-objectstorage.com", "Hetzner Object Storage"},
      {"https://s3.us-west-004.backblazeb2.com", "Backblaze B2"},
      {"https://s3.wasabisys.com", "Wasabi"},
      {"https://fra1.digitaloceanspaces.com", "DigitalOcean Spaces"},
      {"abc.r2.cloudflarestorage.com", "S3-compatible storage"},  // no scheme, no host
      {"https://r2.cloudflarestorage.com.evil.test", "S3-compatible storage"},
      {"", "S3-compatible storage"},
      {"http://127.0.0.1:9000", "S3-compatible storage"},
  };
  for (const auto& [endpoint, name] : cases)
    EXPECT_EQ(storageProviderName(endpoint), name) << endpoint.toStdString();
}

// An older server (no storage or backup routes) and an unreachable one.
TEST_F(StorageTest, OlderAndUnreachableServersDisableTheButtons) {
  qbclient::StandInHttp older([](const qbclient::HttpExchange& e) {
    if (e.path == "/api/me")
      return qbclient::HttpReply(200, R"({"name":"alice","role":"admin","groups":[]})");
    return qbclient::HttpReply(404, R"({"error":"not found"})");
  });
  auto window = makeWindow();
  // Refreshing before the tab exists does nothing; it exists from the start.
  ASSERT_NE(storageControl<QLabel>(*window, "storageStatus"), nullptr);
  struct Case {
    QString server;
    QString storage, backups;
  };
  // Both labels say why in the error colour.
  const auto error = [](const QString& text) {
    return "<span style='color:#e06c75'>" + text + "</span>";
  };
  const std::vector<Case> cases = {
      {q(older.url()), error("This server predates storage settings over the API - upgrade it."),
       error("This server predates backups (0.6.8 or older) - upgrade it.")},
      {"http://127.0.0.1:" + QString::number(qbclient::closedPort()),
       error("Could not read the storage settings (HTTP 0)."),
       error("Could not read backup status (HTTP 0).")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server.toStdString());
    window->page<AdminPage>()->chooseServer(c.server);
    window->page<AdminPage>()->tab<StorageTab>()->refreshAdminBackups();
    ASSERT_TRUE(settle());
    EXPECT_EQ(storageControl<QLabel>(*window, "storageStatus")->text(), c.storage);
    EXPECT_EQ(storageControl<QLabel>(*window, "backupStatus")->text(), c.backups);
    EXPECT_TRUE(storageControl<QPushButton>(*window, "storageSetupR2")->isEnabled());
    EXPECT_FALSE(storageControl<QPushButton>(*window, "storageConnectR2")->isEnabled());
    EXPECT_FALSE(storageControl<QPushButton>(*window, "storageConnectS3")->isEnabled());
    EXPECT_FALSE(storageControl<QPushButton>(*window, "storageTest")->isEnabled());
    EXPECT_FALSE(storageControl<QPushButton>(*window, "storageForget")->isEnabled());
    EXPECT_FALSE(storageControl<QPushButton>(*window, "backupSetup")->isHidden());
    EXPECT_TRUE(storageControl<QPushButton>(*window, "backupForget")->isHidden());
    EXPECT_FALSE(storageControl<QPushButton>(*window, "backupNow")->isEnabled());
    EXPECT_FALSE(storageControl<QPushButton>(*window, "backupApply")->isEnabled());
    EXPECT_FALSE(storageControl<QSpinBox>(*window, "backupKeep")->isEnabled());
    EXPECT_EQ(itemTexts(storageControl<QListWidget>(*window, "backupSnapshots")), QStringList());
  }
}

// A plain-http server on another machine: the secret key is not sent when
// the user declines, and the request never leaves.
TEST_F(StorageTest, SecretsStayOffPlainHttpToAnotherMachineWithoutConsent) {
  auto window = makeWindow();
  window->page<AdminPage>()->chooseServer("http://builds.example.invalid:8080");
  // The tab shows that server (it could not be read) before it acts on it.
  window->page<AdminPage>()->tab<StorageTab>()->refresh();
  ASSERT_TRUE(settle());
  QString consent, refusal;
  onModal([&](QWidget* dialog) {
    CredentialFields(dialog).fill("https://s3.x.test", "r", "b", "AK", "top-secret");
    onModal(
        [&](QWidget* box) {
          auto* question = qobject_cast<QMessageBox*>(box);
          ASSERT_NE(question, nullptr);
          consent = question->text();
          onModal(
              [&](QWidget* second) {
                auto* warning = qobject_cast<QMessageBox*>(second);
                ASSERT_NE(warning, nullptr);
                refusal = warning->text();
                warning->button(QMessageBox::Ok)->click();
              },
              box);
          question->button(QMessageBox::No)->click();
        },
        dialog);
    EXPECT_TRUE(clickButton(dialog, "Connect"));
  });
  window->page<AdminPage>()->tab<StorageTab>()->adminConnectStorage("s3", {}, {});
  ASSERT_TRUE(settle());
  EXPECT_TRUE(consent.contains("plain http")) << consent.toStdString();
  EXPECT_TRUE(refusal.startsWith("Nothing was sent to " +
                                 displayServerUrl(window->page<AdminPage>()->server())))
      << refusal.toStdString();
}

}  // namespace
}  // namespace qbadmin
