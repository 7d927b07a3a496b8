// Reaching down is allowed; climbing out of the folder by a relative path is not.
#include "../handover/Record.h"
#include "core/Helper.h"
