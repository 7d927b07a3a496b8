#pragma once

// Whether appends of two processes to one file all land whole on the system the tests
// run on. Windows promises it for a handle opened to append only, POSIX for O_APPEND;
// Wine does not keep it (two Wine processes appending 1000 lines each to one file,
// through handles opened for FILE_APPEND_DATA alone, left 1985), so a test of
// concurrent appends can only skip there.
namespace SharedAppend {

bool isAtomic();

} // namespace SharedAppend
