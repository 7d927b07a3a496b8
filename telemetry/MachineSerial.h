#pragma once

#include <QByteArray>
#include <QString>

// The machine serial number: 32 hex digits that tell this computer apart to the
// service. It lives as "serialNumber" in the client environment's settings store and
// is made from the hardware (GetHwInfo::generateSerial) when none valid is there. The
// first valid serial of a process is kept for the rest of it; later calls touch
// neither the store nor the hardware. Empty only when no valid serial could be had.
// GUI thread only.
QByteArray machineSerial();

// True for exactly 32 hex digits, either case.
bool isSerial(const QString &text);
