#include "resources/EmbeddedResources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE declares the register function where it is used, so this must stay
// outside any namespace.
void registerEmbeddedResources()
{
    static const bool registered = [] {
        Q_INIT_RESOURCE(resources);
        return true;
    }();
    Q_UNUSED(registered)
}
