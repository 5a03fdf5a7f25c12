// The S3 providers that the bucket credentials dialog offers as presets, the
// provider name read from an endpoint's host, and the dialog's pieces that
// work on its fields: applying a preset, the credentials object and Test.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

class StorageTab;
class QLabel;
class QLineEdit;

struct StorageProviderPreset {
  QString name;
  QString endpointPattern;  // an HTTPS address; <...> marks a part to fill in
  QString region;
  QString hint;
};

// The five presets in their fixed order: Cloudflare R2 (0), AWS S3, Hetzner
// Object Storage, Backblaze B2, and the generic S3-compatible one (4).
QList<StorageProviderPreset> storageProviderPresets();

// Applies the preset at index (clamped): the endpoint's placeholder becomes
// its pattern, an empty endpoint or one that still holds a "<" placeholder is
// replaced by the pattern, the region is always replaced and the hint shown.
void applyStorageProviderPreset(const QList<StorageProviderPreset>& presets, QLineEdit* endpoint,
                                QLineEdit* region, QLabel* hint, int index);

// "Cloudflare R2", "AWS S3", ... by the endpoint's host, else
// "S3-compatible storage".
QString storageProviderName(const QString& endpoint);

// The server's credentials object: every field trimmed except the secret key,
// which is sent exactly as typed. All five keys are always present.
QJsonObject storageCredentialsJson(const QLineEdit* endpoint, const QLineEdit* region,
                                   const QLineEdit* bucket, const QLineEdit* accessKey,
                                   const QLineEdit* secretKey);

// The dialog's Test: asks the server to probe the typed credentials without
// saving them and shows the outcome in the status label.
void testStorageCredentials(StorageTab* window, const QLineEdit* endpoint, const QLineEdit* region,
                            const QLineEdit* bucket, const QLineEdit* accessKey,
                            const QLineEdit* secretKey, QLabel* status);
