// The product version of the running program's own file, as its version record carries it.
#pragma once

#include <iosfwd>

#include "qev/wintypes.h"

void GetProductVersion(WORD& major, WORD& minor, WORD& build, WORD& revision);

// Writes major.minor.build.revision, for example 1.0.4.0.
void WriteVersion(std::wostream& stream);
