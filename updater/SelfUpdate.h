#pragma once

#include <QByteArray>

// Completes a self-update at start-up: a launcher running as "pelmora_new.exe" moves
// itself over "pelmora.exe" (the displaced one is parked and then deleted, and the
// move is rolled back on failure), then removes the leftovers "updater.bat" and
// "pelmora.exe.backup". Does nothing with "-noselfupdate" or under any other file
// name (compared exactly).
//
// A takeover that fails is remembered in the launcher's per-user store with the new
// launcher's MD5, so that the update check does not download, install and restart the
// same launcher again at every start (failedTakeover()); a takeover that succeeds
// forgets it. A later launcher, with other content, is tried as usual.
void finishSelfUpdate();

namespace SelfUpdate {
inline constexpr char storeGroup[] = "self update";
inline constexpr char failedKey[] = "failed";
inline constexpr char failedText[] =
    "Новая версия ПМ не смогла заменить прежнюю; эта версия больше не устанавливается";
inline constexpr char skippedText[] =
    "Самообновление пропущено: эта версия ПМ уже не смогла заменить прежнюю";

// The MD5 of the launcher whose takeover failed last; empty when none did.
QByteArray failedTakeover();
} // namespace SelfUpdate
