// PLACEHOLDER: being written; replace entirely.
#include "platform/SharedSegment.h"
std::optional<QByteArray> SharedSegment::read(const QString &) { return std::nullopt; }
