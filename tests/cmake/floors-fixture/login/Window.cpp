// A window may use everything below it: nothing to report here.
#include <QWidget>
#include "core/Helper.h"
#include "net/Request.h"
#include "updater/Download.h"
