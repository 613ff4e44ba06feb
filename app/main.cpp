// Torvane: converts a DVD title set to Matroska.
#include "app/convertapp.h"
#include "common/graphutil.h"
#include "qev/versioninfo.h"

QEV_VERSION_INFO()

int wmain(int argc, wchar_t** argv)
{
    return GraphUtil::ProgramMain<ConversionApp>(argc, argv);
}
