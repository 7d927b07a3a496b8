#pragma once

#include <QByteArray>
#include <QString>

// Writes `bytes` into a new file at `path` that only its owner can read or write from
// the moment it exists. An existing file or link at `path` is left alone and is a
// failure. False with `problem` set on any failure; nothing is left behind then.
bool writeSecretFile(const QString &path, const QByteArray &bytes, QString &problem);
