// errno values as the platform's error codes.
#pragma once

#include "qev/win32.h"

namespace QevPlatform {

DWORD Win32ErrorFromErrno(int e);

// Sets the last error from errno and returns FALSE, for the failure paths of BOOL functions.
BOOL FailFromErrno();

} // namespace QevPlatform
