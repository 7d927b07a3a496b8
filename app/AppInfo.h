#pragma once

#include <QString>

// Facts about the running launcher that every part of it may ask for.
namespace AppInfo {
// The launcher version, "1.0.8 (c1305)": in the start-up log line, the user agent,
// the login window and the authentication request.
QString version();

// The file name every deployment gives the launcher's executable.
inline constexpr char executableName[] = "pelmora.exe";

// The directory of the running executable (not the working directory).
QString appDirPath();
// `name` joined to that directory with "/"; an absolute `name` comes back unchanged.
QString appFilePath(const QString &name);
// `path` made relative to that directory.
QString appRelativePath(const QString &path);

// Seeds the process's pseudo-random generator once, from the low 16 bits of the
// current time in milliseconds; later calls do nothing.
void seedRandomOnce();
// One draw of that generator, 0 to 32767.
int randomDraw();
} // namespace AppInfo
