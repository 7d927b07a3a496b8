// A helper on the lowest floor that reaches up into a window: the rule must refuse it.
#include "core/Helper.h"
#include "login/Window.h"
