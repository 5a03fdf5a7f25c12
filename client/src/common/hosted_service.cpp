/*
 * Recognises hosted tenants by the suffix of their host name and picks the recovery address,
 * letting the environment override the build.
 */
#include "common/hosted_service.h"

#include <QUrl>

QString hostedDomainSuffix() { return QStringLiteral(QB_HOSTED_DOMAIN_SUFFIX); }

QString hostedTenantName(const QString& url) {
  QString text = url.trimmed();
  if (text.isEmpty()) return {};
  // Without a scheme QUrl would take a bare host name for a path and give no host.
  if (!text.contains(QStringLiteral("://"))) text.prepend(QStringLiteral("https://"));
  const QString host = QUrl(text, QUrl::TolerantMode).host(QUrl::FullyDecoded);
  const QString suffix = hostedDomainSuffix();
  if (host.size() > suffix.size() && host.endsWith(suffix)) return host.chopped(suffix.size());
  return {};
}

QString hostedServiceUrl() {
  const QString configured = qEnvironmentVariable("QUILLBECK_CLOUD_URL");
  return configured.isEmpty() ? QStringLiteral(QB_HOSTED_SERVICE_URL) : configured;
}
