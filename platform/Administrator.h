#pragma once

// Whether the user running the launcher administers this computer: on Windows a member
// of the local Administrators group, elsewhere the superuser or a member of the
// distribution's administrators' group. When the answer cannot be had it is true, as
// the service has always been told in that case.
bool isAdmin();
