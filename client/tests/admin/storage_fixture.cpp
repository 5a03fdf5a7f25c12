/*
 * Helpers that fill in the storage dialogs and query the test server directly, so a test can
 * compare what the window shows with what the server holds. CredentialFields finds a dialog's
 * widgets once, then types into them; the StorageTest methods exchange JSON through team_. Tests
 * call answerBox before the click that opens the box.
 */
#include "storage_fixture.h"

#include <QAbstractButton>

namespace qbadmin {

CredentialFields::CredentialFields(QWidget* dialog)
    : provider(dialog->findChild<QComboBox*>("storageProvider")),
      endpoint(dialog->findChild<QLineEdit*>("storageEndpoint")),
      region(dialog->findChild<QLineEdit*>("storageRegion")),
      bucket(dialog->findChild<QLineEdit*>("storageBucket")),
      accessKey(dialog->findChild<QLineEdit*>("storageAccessKey")),
      secretKey(dialog->findChild<QLineEdit*>("storageSecretKey")),
      hint(dialog->findChild<QLabel*>("storageHint")),
      status(dialog->findChild<QLabel*>("storageTestStatus")) {
  // findChild gives null for a missing name and for a widget of another type. EXPECT, because
  // ASSERT's return does not compile in a constructor.
  EXPECT_TRUE(provider && endpoint && region && bucket && accessKey && secretKey && hint && status)
      << "not the bucket credentials dialog";
}

void CredentialFields::fill(const QString& e, const QString& r, const QString& b, const QString& a,
                            const QString& s) {
  endpoint->setText(e);
  region->setText(r);
  bucket->setText(b);
  accessKey->setText(a);
  secretKey->setText(s);
}

// A body that is no JSON object gives an empty one, where "configured" reads as false.
QJsonObject StorageTest::serverJson(const std::string& path) {
  const auto r = team_.call("GET", path);
  EXPECT_EQ(r.status, 200) << r.body;
  return QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
}

std::string StorageTest::credentialsBody(const QString& bucket, const QString& mode) const {
  QJsonObject body{{"endpoint", motoEndpoint()},
                   {"region", "us-east-1"},
                   {"bucket", bucket},
                   {"access_key", "AKIATESTKEY1234"},
                   {"secret_key", "test-secret"}};
  // Without a mode the key is left out, not sent empty.
  if (!mode.isEmpty()) body.insert("mode", mode);
  return QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
}

QString StorageTest::connectBuildBucket() {
  const QString bucket = freshBucket();
  const auto r = team_.call("PUT", "/api/storage", credentialsBody(bucket));
  EXPECT_EQ(r.status, 200) << r.body;
  return bucket;
}

void answerBox(QMessageBox::StandardButton button, QString* text, QString* title) {
  // Copies the pointers, as the handler runs after this function returns; the caller's strings
  // must still exist then.
  onModal([=](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr) << "expected a message box, got " << w->metaObject()->className();
    if (text) *text = box->text();
    if (title) *title = box->windowTitle();
    // Null when the box lacks that button.
    QAbstractButton* chosen = box->button(button);
    ASSERT_NE(chosen, nullptr) << box->text().toStdString();
    chosen->click();
  });
}

}  // namespace qbadmin
