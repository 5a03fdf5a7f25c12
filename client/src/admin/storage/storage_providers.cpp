/*
 * Supplies the storage form with provider presets, names a provider from its endpoint, and turns
 * the form's fields into the request that tests them. The presets and the name lookup share one
 * set of host suffixes, so a filled-in R2 or AWS pattern is recognised again later. A chosen
 * preset is written into the caller's widgets, and the test reads the same kind of fields back as
 * JSON. Nothing is kept between calls; the widgets hold the state.
 */
#include "admin/storage/storage_providers.h"

#include <QLabel>
#include <QLineEdit>
#include <QUrl>
#include <algorithm>

#include "admin/admin_helpers.h"
#include "admin/storage/storage_tab.h"
#include "ui/theme.h"

namespace {

// The providers' host suffixes and the hosts of the endpoint patterns.
// Change them here: every preset and the provider names read from them.
const QString kR2Suffix = QStringLiteral(".r2.cloudflarestorage.com");
// The leading dot makes a match begin at a label boundary: "s3.eu-central-1.amazonaws.com"
// matches, "myamazonaws.com" does not.
const QString kAwsSuffix = QStringLiteral(".amazonaws.com");
const QString kHetznerSuffix = QStringLiteral(".your-objectstorage.com");
const QString kBackblazeSuffix = QStringLiteral(".backblazeb2.com");
const QString kWasabiSuffix = QStringLiteral(".wasabisys.com");
const QString kSpacesSuffix = QStringLiteral(".digitaloceanspaces.com");
const QString kGenericExample = QStringLiteral("https://s3.example.com");

}  // namespace

// The position in this list is the index applyStorageProviderPreset takes. Angle brackets mark the
// parts of an endpoint the user must fill in, and that function looks for them.
QList<StorageProviderPreset> storageProviderPresets() {
  return {
      {QStringLiteral("Cloudflare R2"), QStringLiteral("https://<account-id>") + kR2Suffix,
       QStringLiteral("auto"),
       QStringLiteral("Cloudflare dashboard → R2 → Manage R2 API Tokens → Create API token with "
                      "Object Read & Write on this bucket. The endpoint's account id is on the R2 "
                      "overview page. No egress fees.")},
      {QStringLiteral("AWS S3"), QStringLiteral("https://s3.<region>") + kAwsSuffix,
       QStringLiteral("eu-central-1"),
       QStringLiteral("IAM → Users → Create access key; a policy with s3:ListBucket, GetObject, "
                      "PutObject on this bucket. Region as in the endpoint.")},
      {QStringLiteral("Hetzner Object Storage"),
       QStringLiteral("https://<location>") + kHetznerSuffix, QStringLiteral("fsn1"),
       QStringLiteral("Cloud Console → Object Storage → S3 credentials. Location = fsn1, nbg1 or "
                      "hel1, used as both the endpoint's host and the region.")},
      {QStringLiteral("Backblaze B2"), QStringLiteral("https://s3.<region>") + kBackblazeSuffix,
       QStringLiteral("us-west-004"),
       QStringLiteral("B2 → Application Keys → Add a new key limited to this bucket. The endpoint "
                      "and region are shown on the bucket's page.")},
      {QStringLiteral("MinIO / other S3-compatible"), kGenericExample, QStringLiteral("us-east-1"),
       QStringLiteral("Any S3-compatible service with path-style access. Region as the service "
                      "expects it (often \"us-east-1\" or the name it was configured with).")},
  };
}

void applyStorageProviderPreset(const QList<StorageProviderPreset>& presets, QLineEdit* endpoint,
                                QLineEdit* region, QLabel* hint, int index) {
  // Must come before the clamp, whose upper bound would be -1 for an empty list. With five
  // presets, an index of -1 selects the first and 9 the last.
  if (presets.isEmpty()) return;
  const StorageProviderPreset& preset =
      presets.at(std::clamp(index, 0, static_cast<int>(presets.size()) - 1));
  endpoint->setPlaceholderText(preset.endpointPattern);
  if (endpoint->text().isEmpty() || endpoint->text().contains(QLatin1Char('<')))
    endpoint->setText(preset.endpointPattern);
  // Unlike the endpoint, the region is overwritten even if the user typed one.
  region->setText(preset.region);
  hint->setText(preset.hint);
}

QString storageProviderName(const QString& endpoint) {
  // Text without a scheme, such as a bare host name, parses as a path and leaves the host empty,
  // so it gets the general name at the end.
  const QString host = QUrl(endpoint, QUrl::TolerantMode).host().toLower();
  // The suffixes do not overlap, so the order of the rules does not affect the result. Wasabi and
  // DigitalOcean Spaces are recognised here without having a preset.
  const std::pair<const QString&, const char*> rules[] = {
      {kR2Suffix, "Cloudflare R2"},
      {kAwsSuffix, "AWS S3"},
      {kHetznerSuffix, "Hetzner Object Storage"},
      {kBackblazeSuffix, "Backblaze B2"},
      {kWasabiSuffix, "Wasabi"},
      {kSpacesSuffix, "DigitalOcean Spaces"},
  };
  for (const auto& [suffix, name] : rules)
    if (host.endsWith(suffix)) return QString::fromLatin1(name);
  return QStringLiteral("S3-compatible storage");
}

QJsonObject storageCredentialsJson(const QLineEdit* endpoint, const QLineEdit* region,
                                   const QLineEdit* bucket, const QLineEdit* accessKey,
                                   const QLineEdit* secretKey) {
  // The secret key is the one field sent exactly as typed; the others lose surrounding spaces,
  // which often come along when pasting.
  return QJsonObject{{QStringLiteral("endpoint"), endpoint->text().trimmed()},
                     {QStringLiteral("region"), region->text().trimmed()},
                     {QStringLiteral("bucket"), bucket->text().trimmed()},
                     {QStringLiteral("access_key"), accessKey->text().trimmed()},
                     {QStringLiteral("secret_key"), secretKey->text()}};
}

void testStorageCredentials(StorageTab* window, const QLineEdit* endpoint, const QLineEdit* region,
                            const QLineEdit* bucket, const QLineEdit* accessKey,
                            const QLineEdit* secretKey, QLabel* status) {
  // Asked before the fields are read, so a refusal means the secret key is not put into a request
  // at all.
  if (!window->adminMaySendSecret()) return;
  const QJsonObject credentials =
      storageCredentialsJson(endpoint, region, bucket, accessKey, secretKey);
  // The answer goes to the label while the dialog that holds it is open.
  window->adminPage().adminCall(
      quillbeck::api::testStorage(credentials), status,
      [status](const StorageTab::AdminAnswer& reply) {
        // The callback uses only the reply and the status label, because the field values were
        // copied into the request beforehand.
        const QJsonObject& answer = reply.json;
        status->setTextFormat(Qt::RichText);
        if (reply.ok) {
          status->setText(
              QStringLiteral("<span style='color:%1'>Bucket reachable.</span>").arg(linkColour()));
        } else {
          status->setText(adminErrorHtml(answer.value(QStringLiteral("error")).toString()));
        }
      });
}
