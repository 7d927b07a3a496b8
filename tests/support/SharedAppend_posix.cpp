#include "support/SharedAppend.h"

namespace SharedAppend {

bool isAtomic()
{
    // O_APPEND: the seek to the end and the write are one step.
    return true;
}

} // namespace SharedAppend
