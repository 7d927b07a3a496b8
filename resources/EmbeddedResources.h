#pragma once

// The pictures are compiled into a static library, whose resource list is linked in
// and registered only when someone asks for it by name. Every window that shows an
// embedded picture calls this before loading one; calls after the first do nothing.
void registerEmbeddedResources();
