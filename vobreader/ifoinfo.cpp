#include "vobreader/ifoinfo.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <memory>

#include <dirent.h>
#include <strings.h>

#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <dvdread/ifo_types.h>

namespace Spindra {

namespace {

// libdvdread reports through this callback; a console program of ours writes nothing to
// standard error, and a damaged IFO is our own reason to report, not the library's.
void Silent(void*, dvd_logger_level_t, const char*, va_list) {}

struct ReaderDeleter {
    void operator()(dvd_reader_t* p) const { DVDClose(p); }
};
struct IfoDeleter {
    void operator()(ifo_handle_t* p) const { ifoClose(p); }
};
using ReaderPtr = std::unique_ptr<dvd_reader_t, ReaderDeleter>;
using IfoPtr = std::unique_ptr<ifo_handle_t, IfoDeleter>;

int Bcd(std::uint8_t v)
{
    return (v >> 4) * 10 + (v & 0x0F);
}

// A playback time in 100 ns: BCD hours, minutes, seconds and frames, the frame rate in the two
// high bits of the frame byte (1: 25 fps, 3: 29.97 fps).
std::int64_t Time100ns(const dvd_time_t& t)
{
    const std::int64_t seconds = Bcd(t.hour) * 3600LL + Bcd(t.minute) * 60LL + Bcd(t.second);
    const int frames = Bcd(t.frame_u & 0x3F);
    std::int64_t frame100ns = 0;
    switch (t.frame_u >> 6) {
    case 1:
        frame100ns = 400000; // 25 fps
        break;
    case 3:
        frame100ns = 333667; // 30000/1001 fps
        break;
    default:
        break;
    }
    return seconds * 10000000LL + frames * frame100ns;
}

std::wstring LangCode(std::uint16_t code)
{
    const wchar_t a = static_cast<wchar_t>(code >> 8), b = static_cast<wchar_t>(code & 0xFF);
    if (a < L'a' || a > L'z' || b < L'a' || b > L'z') {
        // Some authoring tools store upper case.
        if (a >= L'A' && a <= L'Z' && b >= L'A' && b <= L'Z')
            return {static_cast<wchar_t>(a - L'A' + L'a'), static_cast<wchar_t>(b - L'A' + L'a')};
        return {};
    }
    return {a, b};
}

std::wstring Layout(int channels)
{
    switch (channels) {
    case 1:
        return L"1.0";
    case 2:
        return L"2.0";
    case 3:
        return L"2.1";
    case 4:
        return L"4.0";
    case 5:
        return L"5.0";
    case 6:
        return L"5.1";
    case 7:
        return L"6.1";
    case 8:
        return L"7.1";
    default:
        return std::to_wstring(channels) + L" channels";
    }
}

const wchar_t* AudioContent(int codeExtension)
{
    switch (codeExtension) {
    case 2:
        return L"Visually impaired";
    case 3:
        return L"Director's comments";
    case 4:
        return L"Alternate director's comments";
    default:
        return nullptr;
    }
}

const wchar_t* SubpictureContent(int codeExtension)
{
    switch (codeExtension) {
    case 2:
        return L"Large";
    case 3:
        return L"Children";
    case 5:
        return L"Closed captions";
    case 6:
        return L"Large closed captions";
    case 7:
        return L"Children's closed captions";
    case 9:
        return L"Forced";
    case 13:
        return L"Director's comments";
    case 14:
        return L"Large director's comments";
    case 15:
        return L"Director's comments for children";
    default:
        return nullptr;
    }
}

IfoStream AudioStream(const audio_attr_t& a, int number, int physical)
{
    IfoStream s;
    s.audio = true;
    s.number = number;
    // By the IFO's coding (three bits): the format's name and the stream id of its first
    // stream in the program stream, or 0 where we read none (SDDS, codings not defined).
    static const struct {
        const wchar_t* format;
        int firstKey;
    } kCodings[8] = {{L"AC-3", 0xBD80}, {L"unknown", 0},  {L"MPEG-1", 0xC0}, {L"MPEG-2", 0xC0},
                     {L"LPCM", 0xBDA0}, {L"SDDS", 0},     {L"DTS", 0xBD88},  {L"unknown", 0}};
    const auto& coding = kCodings[a.audio_format & 7];
    s.format = coding.format;
    s.key = coding.firstKey ? coding.firstKey + physical : 0;
    s.channels = a.channels + 1;
    s.sampleRate = a.sample_frequency == 1 ? 96000 : 48000;
    if (a.lang_type == 1)
        s.code = LangCode(a.lang_code);
    s.language = IfoInfo::Iso639_2(s.code);
    if (const wchar_t* content = AudioContent(a.code_extension))
        s.name = content;
    else
        s.name = s.format + L" " + Layout(s.channels);
    return s;
}

IfoStream SubpictureStream(const subp_attr_t& a, int number, int physical)
{
    IfoStream s;
    s.audio = false;
    s.number = number;
    s.key = 0xBD20 + physical;
    if (a.type == 1)
        s.code = LangCode(a.lang_code);
    s.language = IfoInfo::Iso639_2(s.code);
    if (const wchar_t* content = SubpictureContent(a.code_extension))
        s.name = content;
    return s;
}

// The streams a program chain makes available, with the title set's attributes; a chain that
// enables none (some authoring tools leave the control words zero) gets the set's streams in
// their own numbering.
void ReadStreams(const vtsi_mat_t& mat, const pgc_t& pgc, std::vector<IfoStream>& streams)
{
    const int nAudio = std::min<int>(mat.nr_of_vts_audio_streams, 8);
    bool anyAudio = false;
    for (int i = 0; i < nAudio; ++i)
        anyAudio = anyAudio || (pgc.audio_control[i] & 0x8000);
    for (int i = 0; i < nAudio; ++i) {
        if (anyAudio && !(pgc.audio_control[i] & 0x8000))
            continue;
        const int physical = anyAudio ? (pgc.audio_control[i] >> 8) & 7 : i;
        streams.push_back(AudioStream(mat.vts_audio_attr[i], i + 1, physical));
    }
    const int nSubp = std::min<int>(mat.nr_of_vts_subp_streams, 32);
    bool anySubp = false;
    for (int i = 0; i < nSubp; ++i)
        anySubp = anySubp || (pgc.subp_control[i] & 0x80000000u);
    for (int i = 0; i < nSubp; ++i) {
        if (anySubp && !(pgc.subp_control[i] & 0x80000000u))
            continue;
        const int physical = anySubp ? (pgc.subp_control[i] >> 24) & 0x1F : i;
        streams.push_back(SubpictureStream(mat.vts_subp_attr[i], i + 1, physical));
    }
}

const pgc_t* Pgc(const ifo_handle_t& vts, int pgcn)
{
    const pgcit_t* it = vts.vts_pgcit;
    if (!it || pgcn < 1 || pgcn > it->nr_of_pgci_srp || !it->pgci_srp)
        return nullptr;
    return it->pgci_srp[pgcn - 1].pgc;
}

// What the tables say of interleaved cell k (from 1) of a chain: its pieces in the cell address
// table and the VOBUs the address map places inside it.
void ReadInterleaved(const ifo_handle_t& vts, const pgc_t& pgc, int k, IfoRange& r)
{
    const cell_playback_t& cell = pgc.cell_playback[k - 1];
    r.isInterleaved = true;
    InterleavedCell& ic = r.interleaved;
    ic.span = {cell.first_sector, cell.last_sector};
    const c_adt_t* adt = vts.vts_c_adt;
    if (pgc.cell_position && adt && adt->cell_adr_table && adt->last_byte + 1 >= C_ADT_SIZE) {
        const cell_position_t& at = pgc.cell_position[k - 1];
        const std::size_t n = (adt->last_byte + 1 - C_ADT_SIZE) / sizeof(cell_adr_t);
        for (std::size_t i = 0; i < n; ++i) {
            const cell_adr_t& piece = adt->cell_adr_table[i];
            if (piece.vob_id == at.vob_id_nr && piece.cell_id == at.cell_nr)
                ic.pieces.push_back({piece.start_sector, piece.last_sector});
        }
    }
    const vobu_admap_t* map = vts.vts_vobu_admap;
    if (map && map->vobu_start_sectors && map->last_byte + 1 >= VOBU_ADMAP_SIZE) {
        const std::size_t n = (map->last_byte + 1 - VOBU_ADMAP_SIZE) / sizeof(std::uint32_t);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t s = map->vobu_start_sectors[i];
            if (s >= cell.first_sector && s <= cell.last_sector)
                ic.vobuStarts.push_back(s);
        }
        std::sort(ic.vobuStarts.begin(), ic.vobuStarts.end());
    }
}

// The title's cells in play order from its chapters (program pgn of chain pgcn), angle 1 of
// every angle block; false when the tables contradict themselves.
bool ReadTitle(const ifo_handle_t& vts, int vtsTitle, IfoTitle& title)
{
    const vts_ptt_srpt_t* ptts = vts.vts_ptt_srpt;
    if (!ptts || vtsTitle < 1 || vtsTitle > ptts->nr_of_srpts || !ptts->title)
        return false;
    const ttu_t& ttu = ptts->title[vtsTitle - 1];
    std::vector<int> chains;
    int blockCells = 0;
    for (int c = 0; c < ttu.nr_of_ptts && ttu.ptt; ++c) {
        const int pgcn = ttu.ptt[c].pgcn, pgn = ttu.ptt[c].pgn;
        const pgc_t* pgc = Pgc(vts, pgcn);
        if (!pgc || !pgc->program_map || !pgc->cell_playback || pgn < 1 || pgn > pgc->nr_of_programs)
            return false;
        if (std::find(chains.begin(), chains.end(), pgcn) == chains.end()) {
            chains.push_back(pgcn);
            title.duration += Time100ns(pgc->playback_time);
            if (title.streams.empty() && vts.vtsi_mat) {
                ReadStreams(*vts.vtsi_mat, *pgc, title.streams);
                // A packed field: copied element by element, never bound to a reference.
                for (int i = 0; i < 16; ++i)
                    title.palette[i] = pgc->palette[i];
            }
        }
        const int first = pgc->program_map[pgn - 1];
        const int last = pgn < pgc->nr_of_programs ? pgc->program_map[pgn] - 1 : pgc->nr_of_cells;
        if (first < 1 || first > last || last > pgc->nr_of_cells)
            return false;
        title.chapters.push_back(title.cells.size());
        for (int k = first; k <= last; ++k) {
            const cell_playback_t& cell = pgc->cell_playback[k - 1];
            if (cell.block_type == BLOCK_TYPE_ANGLE_BLOCK) {
                // A title set read without the disc's title table still knows its angles.
                blockCells = cell.block_mode == BLOCK_MODE_FIRST_CELL ? 1 : blockCells + 1;
                title.angles = std::max(title.angles, blockCells);
                if (cell.block_mode != BLOCK_MODE_FIRST_CELL && cell.block_mode != BLOCK_MODE_NOT_IN_BLOCK)
                    continue;
            }
            if (cell.last_sector < cell.first_sector)
                return false;
            IfoRange r;
            r.begin = static_cast<std::int64_t>(cell.first_sector) * kSectorSize;
            r.end = (static_cast<std::int64_t>(cell.last_sector) + 1) * kSectorSize;
            if (cell.interleaved)
                ReadInterleaved(vts, *pgc, k, r);
            title.cells.push_back(std::move(r));
        }
    }
    return !title.chapters.empty() && !title.cells.empty();
}

// Whether the folder holds the title set's information file or its backup, in any case of the
// name (as the library finds them). Opening the folder with libdvdread costs more than listing it
// (it looks for a CSS library and reads the mount table first), and without either file it reads
// nothing usable: a set without them, common for a title set copied or made without its disc,
// need not pay for the open.
bool HoldsSetInfo(const std::string& folder, int titleSet)
{
    char ifo[16], bup[16];
    std::snprintf(ifo, sizeof ifo, "VTS_%02d_0.IFO", titleSet);
    std::snprintf(bup, sizeof bup, "VTS_%02d_0.BUP", titleSet);
    DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!d)
        return true; // unlisted: the library's open decides
    bool found = false;
    while (const dirent* e = ::readdir(d)) {
        if (::strcasecmp(e->d_name, ifo) == 0 || ::strcasecmp(e->d_name, bup) == 0) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

} // namespace

bool IfoInfo::Read(const std::string& folder, int titleSet)
{
    m_usable = false;
    m_titles.clear();
    if (titleSet < 1 || titleSet > 99 || !HoldsSetInfo(folder, titleSet))
        return false;
    dvd_logger_cb logger = {Silent};
    ReaderPtr dvd(DVDOpen2(nullptr, &logger, folder.c_str()));
    if (!dvd)
        return false;
    // ifoOpen tries the .IFO and then the .BUP of each file.
    IfoPtr vmg(ifoOpen(dvd.get(), 0));
    std::vector<IfoPtr> sets;
    auto openSet = [&](int n) -> ifo_handle_t* {
        if (n < 1 || n > 99)
            return nullptr;
        if (sets.size() < static_cast<std::size_t>(n))
            sets.resize(n);
        if (!sets[n - 1])
            sets[n - 1].reset(ifoOpen(dvd.get(), n));
        return sets[n - 1].get();
    };
    ifo_handle_t* own = openSet(titleSet);
    if (!own || !own->vtsi_mat || !own->vts_ptt_srpt || !own->vts_pgcit)
        return false;
    m_usable = true;

    if (vmg && vmg->tt_srpt && vmg->tt_srpt->title) {
        const tt_srpt_t& tt = *vmg->tt_srpt;
        for (int i = 0; i < tt.nr_of_srpts; ++i) {
            const title_info_t& info = tt.title[i];
            ifo_handle_t* vts = openSet(info.title_set_nr);
            IfoTitle title;
            title.number = i + 1;
            title.titleSet = info.title_set_nr;
            title.angles = std::max<int>(1, info.nr_of_angles);
            if (!vts || !ReadTitle(*vts, info.vts_ttn, title)) {
                // A title the disc names but whose set cannot be read: listed without content.
                title.cells.clear();
                title.chapters.clear();
                title.streams.clear();
                title.duration = 0;
            }
            m_titles.push_back(std::move(title));
        }
    } else {
        // No title table: the set's own titles, numbered as the set numbers them.
        for (int t = 1; t <= own->vts_ptt_srpt->nr_of_srpts; ++t) {
            IfoTitle title;
            title.number = t;
            title.titleSet = titleSet;
            if (ReadTitle(*own, t, title))
                m_titles.push_back(std::move(title));
        }
    }
    return true;
}

std::uint32_t IfoInfo::YCrCbToRgb(std::uint32_t ycrcb)
{
    const double y = 1.164 * (static_cast<int>((ycrcb >> 16) & 0xFF) - 16);
    const double cr = static_cast<int>((ycrcb >> 8) & 0xFF) - 128;
    const double cb = static_cast<int>(ycrcb & 0xFF) - 128;
    auto clamp = [](double v) -> std::uint32_t {
        const long r = std::lround(v);
        return static_cast<std::uint32_t>(r < 0 ? 0 : (r > 255 ? 255 : r));
    };
    const std::uint32_t r = clamp(y + 1.596 * cr);
    const std::uint32_t g = clamp(y - 0.813 * cr - 0.391 * cb);
    const std::uint32_t b = clamp(y + 2.018 * cb);
    return (r << 16) | (g << 8) | b;
}

std::wstring IfoInfo::Iso639_2(const std::wstring& code)
{
    // ISO 639-1 and the bibliographic ISO 639-2 code of each language.
    static const wchar_t* const kTable[][2] = {
        {L"aa", L"aar"}, {L"ab", L"abk"}, {L"af", L"afr"}, {L"ak", L"aka"}, {L"am", L"amh"}, {L"an", L"arg"},
        {L"ar", L"ara"}, {L"as", L"asm"}, {L"av", L"ava"}, {L"ay", L"aym"}, {L"az", L"aze"}, {L"ba", L"bak"},
        {L"be", L"bel"}, {L"bg", L"bul"}, {L"bh", L"bih"}, {L"bi", L"bis"}, {L"bm", L"bam"}, {L"bn", L"ben"},
        {L"bo", L"tib"}, {L"br", L"bre"}, {L"bs", L"bos"}, {L"ca", L"cat"}, {L"ce", L"che"}, {L"ch", L"cha"},
        {L"co", L"cos"}, {L"cr", L"cre"}, {L"cs", L"cze"}, {L"cu", L"chu"}, {L"cv", L"chv"}, {L"cy", L"wel"},
        {L"da", L"dan"}, {L"de", L"ger"}, {L"dv", L"div"}, {L"dz", L"dzo"}, {L"ee", L"ewe"}, {L"el", L"gre"},
        {L"en", L"eng"}, {L"eo", L"epo"}, {L"es", L"spa"}, {L"et", L"est"}, {L"eu", L"baq"}, {L"fa", L"per"},
        {L"ff", L"ful"}, {L"fi", L"fin"}, {L"fj", L"fij"}, {L"fo", L"fao"}, {L"fr", L"fre"}, {L"fy", L"fry"},
        {L"ga", L"gle"}, {L"gd", L"gla"}, {L"gl", L"glg"}, {L"gn", L"grn"}, {L"gu", L"guj"}, {L"gv", L"glv"},
        {L"ha", L"hau"}, {L"he", L"heb"}, {L"hi", L"hin"}, {L"ho", L"hmo"}, {L"hr", L"hrv"}, {L"ht", L"hat"},
        {L"hu", L"hun"}, {L"hy", L"arm"}, {L"hz", L"her"}, {L"ia", L"ina"}, {L"id", L"ind"}, {L"ie", L"ile"},
        {L"ig", L"ibo"}, {L"ii", L"iii"}, {L"ik", L"ipk"}, {L"in", L"ind"}, {L"io", L"ido"}, {L"is", L"ice"},
        {L"it", L"ita"}, {L"iu", L"iku"}, {L"iw", L"heb"}, {L"ja", L"jpn"}, {L"ji", L"yid"}, {L"jv", L"jav"},
        {L"ka", L"geo"}, {L"kg", L"kon"}, {L"ki", L"kik"}, {L"kj", L"kua"}, {L"kk", L"kaz"}, {L"kl", L"kal"},
        {L"km", L"khm"}, {L"kn", L"kan"}, {L"ko", L"kor"}, {L"kr", L"kau"}, {L"ks", L"kas"}, {L"ku", L"kur"},
        {L"kv", L"kom"}, {L"kw", L"cor"}, {L"ky", L"kir"}, {L"la", L"lat"}, {L"lb", L"ltz"}, {L"lg", L"lug"},
        {L"li", L"lim"}, {L"ln", L"lin"}, {L"lo", L"lao"}, {L"lt", L"lit"}, {L"lu", L"lub"}, {L"lv", L"lav"},
        {L"mg", L"mlg"}, {L"mh", L"mah"}, {L"mi", L"mao"}, {L"mk", L"mac"}, {L"ml", L"mal"}, {L"mn", L"mon"},
        {L"mo", L"mol"}, {L"mr", L"mar"}, {L"ms", L"may"}, {L"mt", L"mlt"}, {L"my", L"bur"}, {L"na", L"nau"},
        {L"nb", L"nob"}, {L"nd", L"nde"}, {L"ne", L"nep"}, {L"ng", L"ndo"}, {L"nl", L"dut"}, {L"nn", L"nno"},
        {L"no", L"nor"}, {L"nr", L"nbl"}, {L"nv", L"nav"}, {L"ny", L"nya"}, {L"oc", L"oci"}, {L"oj", L"oji"},
        {L"om", L"orm"}, {L"or", L"ori"}, {L"os", L"oss"}, {L"pa", L"pan"}, {L"pi", L"pli"}, {L"pl", L"pol"},
        {L"ps", L"pus"}, {L"pt", L"por"}, {L"qu", L"que"}, {L"rm", L"roh"}, {L"rn", L"run"}, {L"ro", L"rum"},
        {L"ru", L"rus"}, {L"rw", L"kin"}, {L"sa", L"san"}, {L"sc", L"srd"}, {L"sd", L"snd"}, {L"se", L"sme"},
        {L"sg", L"sag"}, {L"sh", L"hbs"}, {L"si", L"sin"}, {L"sk", L"slo"}, {L"sl", L"slv"}, {L"sm", L"smo"},
        {L"sn", L"sna"}, {L"so", L"som"}, {L"sq", L"alb"}, {L"sr", L"srp"}, {L"ss", L"ssw"}, {L"st", L"sot"},
        {L"su", L"sun"}, {L"sv", L"swe"}, {L"sw", L"swa"}, {L"ta", L"tam"}, {L"te", L"tel"}, {L"tg", L"tgk"},
        {L"th", L"tha"}, {L"ti", L"tir"}, {L"tk", L"tuk"}, {L"tl", L"tgl"}, {L"tn", L"tsn"}, {L"to", L"ton"},
        {L"tr", L"tur"}, {L"ts", L"tso"}, {L"tt", L"tat"}, {L"tw", L"twi"}, {L"ty", L"tah"}, {L"ug", L"uig"},
        {L"uk", L"ukr"}, {L"ur", L"urd"}, {L"uz", L"uzb"}, {L"ve", L"ven"}, {L"vi", L"vie"}, {L"vo", L"vol"},
        {L"wa", L"wln"}, {L"wo", L"wol"}, {L"xh", L"xho"}, {L"yi", L"yid"}, {L"yo", L"yor"}, {L"za", L"zha"},
        {L"zh", L"chi"}, {L"zu", L"zul"}};
    for (const auto& row : kTable)
        if (code == row[0])
            return row[1];
    return L"und";
}

} // namespace Spindra
