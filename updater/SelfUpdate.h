#pragma once

// Completes a self-update at start-up: a launcher running as "pelmora_new.exe" moves
// itself over "pelmora.exe" (the displaced one is parked and then deleted, and the
// move is rolled back on failure), then removes the leftovers "updater.bat" and
// "pelmora.exe.backup". Does nothing with "-noselfupdate" or under any other file
// name (compared exactly).
void finishSelfUpdate();
