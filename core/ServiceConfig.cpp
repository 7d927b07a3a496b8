/*
 * Looks up each address anew on every call, the environment first and the build's constant second,
 * and caches nothing, so a variable changed while the program runs counts from the next call.
 */
#include "core/ServiceConfig.h"

#include "BuildConfig.h"

#include <QtGlobal>

namespace {
QString fromEnvironment(const char *variable, const char *builtIn)
{
    const QString value = qEnvironmentVariable(variable);
    // A variable set to nothing counts as unset, so it cannot blank an address.
    return value.isEmpty() ? QString::fromUtf8(builtIn) : value;
}
} // namespace

namespace ServiceConfig {
QString updateServerUrl() { return fromEnvironment("PELMORA_UPDATE_SERVER_URL", BuildConfig::updateServerUrl); }
QString authEndpointUrl() { return fromEnvironment("PELMORA_AUTH_ENDPOINT_URL", BuildConfig::authEndpointUrl); }
QString apiEndpointUrl() { return fromEnvironment("PELMORA_API_ENDPOINT_URL", BuildConfig::apiEndpointUrl); }
QString accountSiteUrl() { return fromEnvironment("PELMORA_ACCOUNT_SITE_URL", BuildConfig::accountSiteUrl); }
QString serviceSiteUrl() { return fromEnvironment("PELMORA_SERVICE_SITE_URL", BuildConfig::serviceSiteUrl); }
QString companySiteUrl() { return fromEnvironment("PELMORA_COMPANY_SITE_URL", BuildConfig::companySiteUrl); }
// HandOverMessage::recordKey() hashes this into each record's key, so another salt changes them
// all.
QString recordSalt() { return QString::fromLatin1(BuildConfig::recordSalt); }
QString apiMutexName() { return QString::fromLatin1(BuildConfig::apiMutexName); }
} // namespace ServiceConfig
