// Test support for the Storage tab: the admin window on its Storage tab,
// buckets on the test S3 server, the server's own view of its storage and
// backups, and the fields of the bucket credentials dialog.
#pragma once

#include <QComboBox>
#include <QLineEdit>

#include "admin_fixture.h"

namespace qbadmin {

inline constexpr int kStorageTab = 5;

// The bucket credentials dialog's fields, found by their names.
struct CredentialFields {
  explicit CredentialFields(QWidget* dialog);
  QComboBox* provider = nullptr;
  QLineEdit* endpoint = nullptr;
  QLineEdit* region = nullptr;
  QLineEdit* bucket = nullptr;
  QLineEdit* accessKey = nullptr;
  QLineEdit* secretKey = nullptr;
  QLabel* hint = nullptr;
  QLabel* status = nullptr;
  void fill(const QString& endpoint, const QString& region, const QString& bucket,
            const QString& accessKey, const QString& secretKey);
};

// The Storage tab's control of that object name in the window (one
// template argument, so that it fits in a test macro).
template <typename Control>
Control* storageControl(const MainWindow& window, const char* name) {
  return control<Control, StorageTab>(window, name);
}

class StorageTest : public AdminTest {
 protected:
  // The server's answer to GET on the path, as an object.
  QJsonObject serverJson(const std::string& path);
  // A fresh bucket on the test S3 server.
  QString freshBucket() { return q(qbtest::makeBucket("stor")); }
  QString motoEndpoint() const { return q(moto_.endpoint); }
  // Connects the server's build storage to a fresh bucket; returns it.
  QString connectBuildBucket();
  // The credentials object of a bucket on the test S3 server, as JSON text.
  std::string credentialsBody(const QString& bucket, const QString& mode = {}) const;

  qbtest::S3Server moto_ = qbtest::motoServer();
};

// Answers the next message box with the button; keeps its text and title.
void answerBox(QMessageBox::StandardButton button, QString* text, QString* title = nullptr);

}  // namespace qbadmin
