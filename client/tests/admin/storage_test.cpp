// The Storage tab's build storage section against the real server and the
// test S3 server: the status line and buttons, connecting through the bucket
// credentials dialog (its provider presets, its Test, the fields it sends),
// testing and forgetting the saved settings, an older server, and secrets
// kept off plain http to another machine.
#include <QDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QUrl>

#include "admin/storage/storage_providers.h"
#include "client_testing.h"
#include "common/server_helpers.h"
#include "quillbeck/plain_http_consent.h"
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

// Connect and Forget write only over the settings the tab read. Another
// admin connects a bucket while this console's dialog is open on a tab that
// read "not connected": the console's first set-up is refused and his bucket
// stays. He connects another one while this console's Forget question is
// up: the Forget is refused and his bucket stays. Each refusal says so, and
// the tab then shows what the server holds.
TEST_F(StorageTest, ConnectAndForgetWriteOnlyOverTheSettingsTheTabRead) {
  auto window = adminWindow(kStorageTab);
  ASSERT_EQ(storageControl<QLabel>(*window, "storageStatus")->text(), kNotConnected);
  const QString theirs = freshBucket();
  const QString mine = freshBucket();
  const auto storedBucket = [&] { return serverJson("/api/storage").value("bucket").toString(); };
  const auto shows = [&](const QString& bucket) {
    return qbdesktop::waitFor(
        [&] {
          return storageControl<QLabel>(*window, "storageStatus")
              ->text()
              .contains("<b>Bucket:</b> " + bucket + " ");
        },
        20000);
  };

  struct Step {
    const char* what;
    std::function<void()> act;  // this console's action; the other admin acts while it asks
    QString title;
    QString next;
  };
  const std::vector<Step> steps = {
      {"a first connect over a bucket connected meanwhile",
       [&] {
         onModal([&](QWidget* dialog) {
           ASSERT_EQ(otherAdmin("PUT", "/api/storage", credentialsBody(theirs)).status, 200);
           CredentialFields(dialog).fill(motoEndpoint(), "us-east-1", mine, "AKIAMINE0001",
                                         "mine-secret");
           EXPECT_TRUE(clickButton(dialog, "Connect"));
         });
         storageControl<QPushButton>(*window, "storageConnectS3")->click();
       },
       "Connect storage", "Nothing was saved."},
      {"a forget over a bucket connected meanwhile",
       [&] {
         onModal([&](QWidget* box) {
           ASSERT_EQ(otherAdmin("PUT", "/api/storage", credentialsBody(mine)).status, 200);
           auto* question = qobject_cast<QMessageBox*>(box);
           ASSERT_NE(question, nullptr);
           question->button(QMessageBox::Yes)->click();
         });
         storageControl<QPushButton>(*window, "storageForget")->click();
       },
       "Forget storage", "Nothing was removed."},
  };
  QString expected = theirs;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    BoxWatch boxes(true);
    step.act();
    ASSERT_TRUE(qbdesktop::waitFor([&] { return boxes.boxed; }, 20000));
    ASSERT_TRUE(settle());
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_TRUE(boxes.seen[0].startsWith(step.title + "|the storage settings changed since it "
                                                      "was read"))
        << boxes.seen[0].toStdString();
    EXPECT_TRUE(boxes.seen[0].contains(step.next)) << boxes.seen[0].toStdString();
    // The other admin's bucket is what the server serves, and what the tab
    // shows now.
    EXPECT_EQ(storedBucket(), expected);
    EXPECT_TRUE(shows(expected));
    expected = mine;
  }

  // Over the settings as read now, both go through.
  answerBox(QMessageBox::Yes, nullptr);
  storageControl<QPushButton>(*window, "storageForget")->click();
  ASSERT_TRUE(settle());
  EXPECT_FALSE(serverJson("/api/storage").value("configured").toBool());
  onModal([&](QWidget* dialog) {
    CredentialFields(dialog).fill(motoEndpoint(), "us-east-1", mine, "AKIAMINE0001", "mine-secret");
    EXPECT_TRUE(clickButton(dialog, "Connect"));
  });
  storageControl<QPushButton>(*window, "storageConnectS3")->click();
  ASSERT_TRUE(settle());
  EXPECT_EQ(storedBucket(), mine);
  EXPECT_TRUE(shows(mine));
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

// The dialog that each connect button opens, then switched to another
// provider. (The R2 wizard's own-keys button opens it on the account's
// endpoint: r2_wizard_test.cpp.)
TEST_F(StorageTest, PresetsFillEndpointAndRegion) {
  auto window = adminWindow(kStorageTab);
  const QList<StorageProviderPreset> presets = storageProviderPresets();
  ASSERT_EQ(presets.size(), 5);
  struct Case {
    const char* name;
    const char* button;
    int preset;             // the one the dialog opens on
    QString typedEndpoint;  // typed before switching, when not empty
    int switchTo;
    QString title, provider, endpointBefore, regionBefore, endpointAfter, regionAfter;
  };
  const QString r2Pattern = presets[0].endpointPattern;
  const QString example = presets[4].endpointPattern;
  const QString s3Title = "Connect S3-compatible storage";
  const QString r2Title = "Connect Cloudflare R2";
  const std::vector<Case> cases = {
      {"generic, then AWS keeps the example",
       "storageConnectS3",
       4,
       {},
       1,
       s3Title,
       "MinIO / other S3-compatible",
       example,
       "us-east-1",
       example,
       "eu-central-1"},
      {"R2 placeholder, then B2 replaces it",
       "storageConnectR2",
       0,
       {},
       3,
       r2Title,
       "Cloudflare R2",
       r2Pattern,
       "auto",
       presets[3].endpointPattern,
       "us-west-004"},
      {"a typed endpoint survives a switch", "storageConnectR2", 0, "https://s3.mine.test", 2,
       r2Title, "Cloudflare R2", r2Pattern, "auto", "https://s3.mine.test", "fsn1"},
      {"back to the generic one",
       "storageConnectR2",
       0,
       {},
       4,
       r2Title,
       "Cloudflare R2",
       r2Pattern,
       "auto",
       example,
       "us-east-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QString title, provider, endpointBefore, regionBefore, endpointAfter, regionAfter, hint;
    bool opened = false;
    onModal([&](QWidget* dialog) {
      opened = true;
      title = dialog->windowTitle();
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
    storageControl<QPushButton>(*window, c.button)->click();
    ASSERT_TRUE(settle());
    ASSERT_TRUE(opened);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(provider, c.provider);
    EXPECT_EQ(endpointBefore, c.endpointBefore);
    EXPECT_EQ(regionBefore, c.regionBefore);
    EXPECT_EQ(endpointAfter, c.endpointAfter);
    EXPECT_EQ(regionAfter, c.regionAfter);
    EXPECT_EQ(hint, presets[c.preset].hint);
  }
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(presets[i].endpointPattern.contains('<')) << i;
  EXPECT_FALSE(example.contains('<'));
  // A cancelled connect sent nothing.
  EXPECT_FALSE(serverJson("/api/storage").value("configured").toBool());
}

// An index out of range (a provider list with no current row gives -1) is
// taken as the nearest preset.
TEST(StorageProviderPreset, AnIndexOutOfRangeIsClamped) {
  const QList<StorageProviderPreset> presets = storageProviderPresets();
  for (const auto& [index, nearest] : std::vector<std::pair<int, int>>{{9, 4}, {5, 4}, {-1, 0}}) {
    SCOPED_TRACE(index);
    QLineEdit endpoint;
    QLineEdit region;
    QLabel hint;
    applyStorageProviderPreset(presets, &endpoint, &region, &hint, index);
    EXPECT_EQ(endpoint.text(), presets[nearest].endpointPattern);
    EXPECT_EQ(endpoint.placeholderText(), presets[nearest].endpointPattern);
    EXPECT_EQ(region.text(), presets[nearest].region);
    EXPECT_EQ(hint.text(), presets[nearest].hint);
  }
}

// What the server stores is what the dialog sent: the secret as typed, the
// other fields trimmed.
TEST_F(StorageTest, TheSecretIsSentAsTypedAndTheOtherFieldsTrimmed) {
  auto window = adminWindow(kStorageTab);
  const QString bucket = freshBucket();
  onModal([&](QWidget* dialog) {
    CredentialFields(dialog).fill(" " + motoEndpoint() + " ", " us-east-1 ", " " + bucket + " ",
                                  " AKIATESTKEY1234 ", " s3cret ");
    EXPECT_TRUE(clickButton(dialog, "Connect"));
  });
  storageControl<QPushButton>(*window, "storageConnectS3")->click();
  ASSERT_TRUE(settle());
  const std::string stored = qbtest::readFile(std::filesystem::path(team_.dataDir()) / "varn.json");
  const QJsonObject saved = QJsonDocument::fromJson(QByteArray::fromStdString(stored)).object();
  QJsonObject members;
  for (const char* key : {"endpoint", "region", "bucket", "access_key", "secret_key"})
    members.insert(key, saved.value(key));
  const QJsonObject expected{{"endpoint", motoEndpoint()},
                             {"region", "us-east-1"},
                             {"bucket", bucket},
                             {"access_key", "AKIATESTKEY1234"},
                             {"secret_key", " s3cret "}};
  EXPECT_EQ(QJsonDocument(members).toJson(QJsonDocument::Compact).toStdString(),
            QJsonDocument(expected).toJson(QJsonDocument::Compact).toStdString());
  EXPECT_TRUE(storageControl<QLabel>(*window, "storageStatus")
                  ->text()
                  .contains("<b>Bucket:</b> " + bucket + " &nbsp;"));
}

// Empty fields go out as empty texts, all five keys present: what a
// server of its own sees.
TEST_F(StorageTest, EmptyFieldsGoOutAsEmptyTexts) {
  qbclient::StandInHttp server([](const qbclient::HttpExchange& e) {
    if (e.path == "/api/me")
      return qbclient::HttpReply(200, R"({"name":"alice","role":"admin","groups":[]})");
    if (e.path == "/api/storage" && e.method == "GET")
      return qbclient::HttpReply(200, R"({"configured":false})");
    if (e.path == "/api/storage") return qbclient::HttpReply(200, "{}");
    return qbclient::HttpReply(404, R"({"error":"not found"})");
  });
  writeServers({{q(server.url()), "tok"}});
  auto window = makeWindow();
  clickAdminTab(*window, kStorageTab);
  ASSERT_TRUE(openAdmin(*window));
  onModal([&](QWidget* dialog) {
    CredentialFields(dialog).fill("", "", "", "", "");
    EXPECT_TRUE(clickButton(dialog, "Connect"));
  });
  storageControl<QPushButton>(*window, "storageConnectS3")->click();
  ASSERT_TRUE(settle());
  QStringList bodies;
  for (const qbclient::HttpExchange& e : server.requests())
    if (e.method == "PUT" && e.path == "/api/storage") bodies << q(e.body);
  ASSERT_EQ(bodies.size(), 1);
  const QJsonObject sent = QJsonDocument::fromJson(bodies[0].toUtf8()).object();
  EXPECT_EQ(sent.keys(), QStringList({"access_key", "bucket", "endpoint", "region", "secret_key"}));
  for (const QString& key : sent.keys())
    EXPECT_EQ(sent.value(key), QJsonValue("")) << key.toStdString();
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

// An older server (no storage or backup routes), and then that server gone.
TEST_F(StorageTest, OlderAndUnreachableServersDisableTheButtons) {
  auto older = std::make_unique<qbclient::StandInHttp>([](const qbclient::HttpExchange& e) {
    if (e.path == "/api/me")
      return qbclient::HttpReply(200, R"({"name":"alice","role":"admin","groups":[]})");
    return qbclient::HttpReply(404, R"({"error":"not found"})");
  });
  writeServers({{q(older->url()), "tok"}});
  auto window = makeWindow();
  // The tab exists from the start.
  ASSERT_NE(storageControl<QLabel>(*window, "storageStatus"), nullptr);
  clickAdminTab(*window, kStorageTab);
  struct Case {
    const char* name;
    std::function<void()> act;
    QString storage, backups;
  };
  // Both labels say why in the error colour.
  const auto error = [](const QString& text) {
    return "<span style='color:#e06c75'>" + text + "</span>";
  };
  const std::vector<Case> cases = {
      {"the older server opened", [&] { ASSERT_TRUE(openAdmin(*window)); },
       error("This server predates storage settings over the API - upgrade it."),
       error("This server predates backups (0.6.8 or older) - upgrade it.")},
      {"Refresh once it has gone",
       [&] {
         older.reset();  // its port is closed from here on
         storageControl<QPushButton>(*window, "backupRefresh")->click();
         ASSERT_TRUE(settle());
       },
       error("Could not read the storage settings: the server could not be reached."),
       error("Could not read backup status: the server could not be reached.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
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

// A plain-http server on another machine whose Yes was taken back (by
// another window or process, which share the answers) while the tab was
// open: the secret key is not sent when the user declines, and the request
// never leaves.
TEST_F(StorageTest, SecretsStayOffPlainHttpToAnotherMachineWithoutConsent) {
  // The other machine (TEST-NET-1) is answered through a recording proxy on
  // loopback.
  const QString remote = QStringLiteral("http://192.0.2.10:8080");
  qbclient::TestListener proxy([](const std::string& request) {
    if (request.find("/api/me ") != std::string::npos)
      return qbclient::TestListener::answer(200, R"({"name":"alice","role":"admin","groups":[]})");
    if (request.rfind("GET ", 0) == 0 && request.find("/api/storage ") != std::string::npos)
      return qbclient::TestListener::answer(200, R"({"configured":false})");
    return qbclient::TestListener::answer(404, R"({"error":"not found"})");
  });
  const qbclient::ProxyEnvironment proxied(proxy.port());
  writeServers({{remote, "remote-token"}});
  ASSERT_TRUE(quillbeck::PlainHttpConsent().record(remote, quillbeck::PlainHttpAnswer::Yes));
  auto window = makeWindow();
  clickAdminTab(*window, kStorageTab);
  ASSERT_TRUE(openAdmin(*window));
  ASSERT_EQ(storageControl<QLabel>(*window, "storageStatus")->text(), kNotConnected);
  ASSERT_TRUE(quillbeck::PlainHttpConsent().record(remote, quillbeck::PlainHttpAnswer::No));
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
  storageControl<QPushButton>(*window, "storageConnectS3")->click();
  ASSERT_TRUE(settle());
  EXPECT_TRUE(consent.contains("plain http")) << consent.toStdString();
  EXPECT_TRUE(refusal.startsWith("Your token or invite code was not sent to " +
                                 displayServerUrl(window->page<AdminPage>()->server())))
      << refusal.toStdString();
  // The storage settings were read; the secret never went out.
  bool read = false;
  for (const std::string& request : proxy.requests()) {
    EXPECT_EQ(request.find("top-secret"), std::string::npos);
    EXPECT_NE(request.rfind("PUT ", 0), 0u) << request.substr(0, request.find("\r\n"));
    read = read || request.find("/api/storage ") != std::string::npos;
  }
  EXPECT_TRUE(read);
}

}  // namespace
}  // namespace qbadmin
