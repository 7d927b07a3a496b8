#pragma once

#include <QString>
#include <QStringList>

// What startProcess() returns when the program started.
inline constexpr int ProcessStarted = 100500;

// Starts `path` (either separator) in its own folder with `argumentList` joined by
// single spaces, unquoted: an argument that holds a space arrives as two. Nothing
// waits for the program. Returns ProcessStarted, or the shell's error number (at most
// 32) after logging "Не удалось запустить приложение <path>. Ошибка <number>".
int startProcess(const QString &path, const QStringList &argumentList);
