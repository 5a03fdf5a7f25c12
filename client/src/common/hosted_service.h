// The maker's hosted offering: each tenant's server is reached under its
// own host name (tenant name + the hosted domain suffix), and a recovery
// service mails a fresh admin invite to a tenant's registered contact.
#pragma once

#include <QString>

// "." followed by the hosted domain, fixed for the build.
QString hostedDomainSuffix();

// The tenant name of a hosted server's address; empty for any other.
QString hostedTenantName(const QString& url);

// The recovery service's base address: the environment variable
// QUILLBECK_CLOUD_URL when it is set and not empty, else the build's setting.
QString hostedServiceUrl();
