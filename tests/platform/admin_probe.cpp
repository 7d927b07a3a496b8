// Prints "1" when the user it runs as administers the computer, else "0": run under
// other users and groups by the test.

#include "platform/Administrator.h"

#include <cstdio>

int main()
{
    std::puts(isAdmin() ? "1" : "0");
    return 0;
}
