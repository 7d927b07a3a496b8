#pragma once

#include "BuildConfig.h"

#include <QByteArray>
#include <QString>

// Facts about the running launcher that every part of it may ask for.
namespace AppInfo {
// The launcher version, "1.0.8 (c1305)": in the start-up log line, the user agent,
// the login window and the authentication request.
QString version();
// "Orvane/" followed by version(): how the launcher names itself in every request and
// hand-over record.
QByteArray userAgent();
inline constexpr char userAgentPrefix[] = "Orvane/";

// The file name every deployment gives the launcher's executable.
using BuildConfig::executableName;
// A new launcher brought by an update runs under this name until it takes over.
inline constexpr char newExecutableName[] = "pelmora_new.exe";
// While a new launcher takes over, the old one keeps this second name, so that a
// launcher cut off half-way can be put back.
inline constexpr char oldExecutableName[] = "pelmora_old.exe";

// The directory of the running executable (not the working directory).
QString appDirPath();
// `name` joined to that directory with "/"; an absolute `name` comes back unchanged.
QString appFilePath(const QString &name);

// Seeds the process's pseudo-random generator once, from the low 16 bits of the
// current time in milliseconds; later calls do nothing.
void seedRandomOnce();
// One draw of that generator, 0 to 32767.
int randomDraw();
} // namespace AppInfo
