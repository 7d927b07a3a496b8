#pragma once

#include <QString>

// The credentials' segment and its lock as the current user's alone. The launcher reads
// credentials only from objects that belong to its user and are closed to others, since
// anybody on the computer could have made an object of that name first.
namespace SegmentPrivacy {

// `nativeKey` is the QSharedMemory's native key; the segment exists. False, with the
// reason in `problem`, when its security could not be set.
bool keepToUser(const QString &nativeKey, QString &problem);

} // namespace SegmentPrivacy
