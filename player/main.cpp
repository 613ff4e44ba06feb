// Showfen: plays one Matroska file through the Fontar source filter.
#include "common/graphutil.h"
#include "player/playerapp.h"
#include "qev/versioninfo.h"

QEV_VERSION_INFO()

int wmain(int argc, wchar_t** argv)
{
    return GraphUtil::ProgramMain<PlaybackApp>(argc, argv);
}
