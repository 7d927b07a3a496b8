#include "SegmentPrivacy.h"

namespace SegmentPrivacy {

bool keepToUser(const QString &nativeKey, QString &problem)
{
    // Qt makes its System V segment and semaphore with mode 0600: the user's alone.
    Q_UNUSED(nativeKey)
    Q_UNUSED(problem)
    return true;
}

} // namespace SegmentPrivacy
