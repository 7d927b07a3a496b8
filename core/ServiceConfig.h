#pragma once

#include <QString>

// The service's addresses. Each is the build setting of the same name unless the
// environment variable beside it is set (tests and the demo point the launcher at
// servers on this computer that way, without a rebuild).
namespace ServiceConfig {
QString updateServerUrl();  // PELMORA_UPDATE_SERVER_URL
QString authEndpointUrl();  // PELMORA_AUTH_ENDPOINT_URL
QString apiEndpointUrl();   // PELMORA_API_ENDPOINT_URL
QString accountSiteUrl();   // PELMORA_ACCOUNT_SITE_URL
QString serviceSiteUrl();   // PELMORA_SERVICE_SITE_URL
QString companySiteUrl();   // PELMORA_COMPANY_SITE_URL

// Shared with the client environment; not overridable, since both sides must agree.
QString recordSalt();
QString apiMutexName();
} // namespace ServiceConfig
