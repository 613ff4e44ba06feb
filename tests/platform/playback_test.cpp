// The platform's playback filters against outside references: the decoders' frames and sound
// equal ffmpeg's decoding of the same file, the graph builder's choice between decoders and
// renderers and the stand-in, the audio renderer's sound through SDL's file driver, and Showfen
// with a window on a virtual X display (Xvfb) of its own: the picture on screen, its aspect
// ratio, picture and sound in step, pause and seek.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mediacheck.h"
#include "mkvreadtest.h"
#include "virtualdisplay.h"
#include "qev/com.h"
#include "qev/dshowext.h"

extern char** environ;

namespace {

using namespace MkvReadTest;
using Qev::ComPtr;

// What SDL and the libraries under it keep is left out by the leak checker of the sanitizer
// build, in this process and in the Showfen runs.
const char* const kLeakSuppressions = QevTest::kSdlLeakSuppressions;

} // namespace

extern "C" const char* __lsan_default_suppressions()
{
    return kLeakSuppressions;
}

namespace {

std::string LeakSuppressionsFile()
{
    static QevTest::TempDir dir;
    static const std::string path = [] {
        const std::string p = dir / "lsan.supp";
        QevTest::WriteFileBytes(p, kLeakSuppressions, std::strlen(kLeakSuppressions));
        return p;
    }();
    return path;
}

class ComEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
    void TearDown() override { CoUninitialize(); }
};
const auto* s_com = ::testing::AddGlobalTestEnvironment(new ComEnvironment);

std::string Showfen()
{
    return "'" + QevTest::BinDir() + "/Showfen'";
}

// The renderers' record (QEV_RENDER_LOG).
struct RenderLogLines {
    struct Shown {
        long long start, at;      // sample time, stream time when shown
        std::string size, drawn;  // the picture's "WxH", the rectangle it was drawn in
    };
    struct Out {
        long long offset, bytes, heard; // device output position, size, sample time heard first
    };
    std::vector<Shown> shown;
    std::vector<Out> out;

    static RenderLogLines Read(const std::string& path)
    {
        RenderLogLines r;
        std::ifstream f(path);
        std::string line;
        while (std::getline(f, line)) {
            std::istringstream in(line);
            std::string kind, what;
            in >> kind >> what;
            if (kind == "video" && what == "shown") {
                Shown s;
                in >> s.start >> s.at >> s.size >> s.drawn;
                r.shown.push_back(s);
            } else if (kind == "audio" && what == "out") {
                Out o;
                in >> o.offset >> o.bytes >> o.heard;
                r.out.push_back(o);
            }
        }
        return r;
    }
};

std::vector<unsigned char> Bytes(const std::string& path)
{
    return QevTest::ReadFileBytes(path);
}

// The converted sample's sound as ffmpeg decodes it: 16-bit stereo, 48 kHz.
std::vector<unsigned char> ReferencePcm(const std::string& file, const QevTest::TempDir& dir)
{
    const std::string out = dir / "ref.raw";
    QevTest::RunCommand("ffmpeg -v error -y -i '" + file + "' -map 0:a -f s16le -ac 2 '" + out + "'");
    return Bytes(out);
}

// Where ffmpeg's whole decoding sits inside what the device got (leading silence first), or -1.
long long FindPcm(const std::vector<unsigned char>& got, const std::vector<unsigned char>& ref)
{
    size_t first = 0;
    while (first + 1 < ref.size() && ref[first] == 0 && ref[first + 1] == 0)
        first += 2;
    if (ref.size() < first + 4096)
        return -1;
    auto it = std::search(got.begin(), got.end(), ref.begin() + first, ref.begin() + first + 4096);
    if (it == got.end())
        return -1;
    return static_cast<long long>(it - got.begin()) - static_cast<long long>(first);
}

std::string PlayShowfen(const std::string& env, const std::string& file, int timeoutSecs = 120)
{
    const char* lsan = std::getenv("LSAN_OPTIONS");
    const std::string lsanOptions = std::string(lsan && *lsan ? lsan : "") + (lsan && *lsan ? ":" : "") +
                                    "suppressions=" + LeakSuppressionsFile();
    auto r = QevTest::RunCommand("env -u QEV_STANDIN " + env + " LSAN_OPTIONS='" + lsanOptions + "' timeout -s INT " +
                                 std::to_string(timeoutSecs) +
                                 " " + Showfen() + " '" + file + "' 2>/dev/null; echo \"exit=$?\"");
    return r.output;
}

// ---------------------------------------------------------------------------------------------
// Decoders

// The sample's pictures and sound decoded in our graph, frame for frame as ffmpeg decodes them.
TEST(Decoders, FramesEqualFfmpegDecoding)
{
    QEV_REQUIRE_TOOL("ffmpeg");
    const std::string file = Files::Get().Converted();
    Graph g;
    ComPtr<IBaseFilter> src;
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(L"Qev.Fontar", &clsid), S_OK);
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IBaseFilter, src.AsOut()), S_OK);
    ASSERT_EQ(g.G()->AddFilter(src.Get(), L"src"), S_OK);
    ComPtr<IFileSourceFilter> fs;
    src.As(IID_IFileSourceFilter, fs);
    ASSERT_EQ(fs->Load(Wide(file).c_str(), nullptr), S_OK);

    const CLSID decoders[2] = {CLSID_QevVideoDecoder, CLSID_QevAudioDecoder};
    auto outs = Graph::Pins(src.Get(), PINDIR_OUTPUT);
    ASSERT_EQ(outs.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        ComPtr<IBaseFilter> dec;
        ASSERT_EQ(CoCreateInstance(decoders[i], nullptr, CLSCTX_ALL, IID_IBaseFilter, dec.AsOut()), S_OK);
        ASSERT_EQ(g.G()->AddFilter(dec.Get(), i ? L"adec" : L"vdec"), S_OK);
        ASSERT_EQ(g.G()->ConnectDirect(outs[i].Get(), Graph::Pins(dec.Get(), PINDIR_INPUT)[0].Get(), nullptr), S_OK);
        g.ConnectStandIn(Graph::Pins(dec.Get(), PINDIR_OUTPUT)[0].Get());
    }
    const size_t mark = PresentLog::Get().Mark();
    ASSERT_EQ(g.Control()->Run(), S_OK);
    auto codes = g.Events({EC_COMPLETE, EC_ERRORABORT}, 120000);
    ASSERT_EQ(codes.back(), EC_COMPLETE);
    g.Control()->Stop();

    // Both decoders' pins are "Out": the pictures are the entries of a picture's size.
    std::vector<LogEntry> v, a;
    for (const auto& e : PresentLog::Get().Since(mark)) {
        if (!e.eos)
            (e.size == 720 * 576 * 3 / 2 ? v : a).push_back(e);
    }

    // Pictures: the same frames, in the same order, with the times of the file.
    const auto wantV = QevTest::FfmpegFrameCrcs(file, "0:v", "-fps_mode passthrough -pix_fmt yuv420p");
    ASSERT_EQ(v.size(), wantV.size());
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i].crc, wantV[i]) << "picture " << i;
        ASSERT_TRUE(v[i].hasStart);
        if (i) {
            EXPECT_EQ(v[i].start - v[i - 1].start, 400000) << "picture " << i;
        }
    }
    // Sound: the same samples, as one stream (the pieces may be cut differently).
    QevTest::TempDir dir;
    const auto ref = ReferencePcm(file, dir);
    ASSERT_FALSE(a.empty());
    size_t at = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_LE(at + static_cast<size_t>(a[i].size), ref.size()) << "piece " << i;
        EXPECT_EQ(a[i].crc, QevTest::Crc32Hex(ref.data() + at, static_cast<size_t>(a[i].size))) << "piece " << i;
        // Times pass through: each piece starts where the one before it ended.
        if (i) {
            EXPECT_NEAR(a[i].start - a[i - 1].start, a[i - 1].size * 10000000LL / 192000, 1) << "piece " << i;
        }
        at += static_cast<size_t>(a[i].size);
    }
    EXPECT_EQ(at, ref.size());
}

// ---------------------------------------------------------------------------------------------
// Graph builder

TEST(GraphBuilder, NoDisplayNoSoundDeviceFallsBackWithOneLine)
{
    const std::string file = Files::Get().Converted();
    QevTest::TempDir dir;
    const std::string log = dir / "present.log";
    const auto out = PlayShowfen("-u DISPLAY -u WAYLAND_DISPLAY SDL_AUDIODRIVER=qev-none QEV_PRESENT_LOG='" + log + "'", file);
    EXPECT_EQ(out, "Playing without picture and sound.\n\nexit=0\n");
    const auto entries = PresentLog::Parse(log);
    EXPECT_GT(entries.size(), 500u); // both streams reached the stand-ins, undecoded
}

TEST(GraphBuilder, ForcedStandInSaysNothing)
{
    QEV_REQUIRE_DISPLAY(d);
    const std::string file = Files::Get().Converted();
    QevTest::TempDir dir;
    const auto out = PlayShowfen("QEV_STANDIN=1 DISPLAY=" + d.Name() + " SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE='" +
                             (dir / "pcm") + "' QEV_RENDER_LOG='" + (dir / "render.log") + "'",
                         file);
    EXPECT_EQ(out, "\nexit=0\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "render.log")); // no renderer was there to write
}

// With a display and a sound device: decoder and renderer for each stream, by merit; without a
// display, the picture alone goes to the stand-in.
TEST(GraphBuilder, InsertsDecodersAndRenderers)
{
    QEV_REQUIRE_DISPLAY(d);
    QevTest::TempDir dir;
    const std::string file = Files::Get().Converted();
    struct Case {
        bool display;
        std::vector<std::wstring> filters;
        HRESULT video, audio;
    } cases[] = {
        {true, {L"src", L"Video Decoder", L"Video Renderer", L"Audio Decoder", L"Audio Renderer"}, S_OK, S_OK},
        {false, {L"src", L"Presentation Stand-in", L"Audio Decoder", L"Audio Renderer"}, VFW_S_VIDEO_NOT_RENDERED, S_OK},
    };
    for (const auto& c : cases) {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", (dir / "pcm").c_str(), 1);
        unsetenv("QEV_STANDIN");
        if (c.display)
            setenv("DISPLAY", d.Name().c_str(), 1);
        else
            unsetenv("DISPLAY");
        ComPtr<IGraphBuilder> g;
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_ALL, IID_IGraphBuilder, g.AsOut()), S_OK);
        ComPtr<IBaseFilter> src;
        CLSID clsid;
        ASSERT_EQ(CLSIDFromProgID(L"Qev.Fontar", &clsid), S_OK);
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IBaseFilter, src.AsOut()), S_OK);
        ASSERT_EQ(g->AddFilter(src.Get(), L"src"), S_OK);
        ComPtr<IFileSourceFilter> fs;
        src.As(IID_IFileSourceFilter, fs);
        ASSERT_EQ(fs->Load(Wide(file).c_str(), nullptr), S_OK);
        auto outs = Graph::Pins(src.Get(), PINDIR_OUTPUT);
        ASSERT_EQ(outs.size(), 2u);
        EXPECT_EQ(g->Render(outs[0].Get()), c.video);
        EXPECT_EQ(g->Render(outs[1].Get()), c.audio);
        std::vector<std::wstring> names;
        ComPtr<IEnumFilters> e;
        g->EnumFilters(e.GetAddressOf());
        for (;;) {
            ComPtr<IBaseFilter> f;
            if (e->Next(1, f.GetAddressOf(), nullptr) != S_OK)
                break;
            FILTER_INFO info = {};
            f->QueryFilterInfo(&info);
            if (info.pGraph)
                info.pGraph->Release();
            names.push_back(info.achName);
        }
        EXPECT_EQ(names, c.filters) << "display " << c.display;
        // The audio renderer is the graph's clock once it runs.
        ComPtr<IMediaControl> mc;
        g.As(IID_IMediaControl, mc);
        ASSERT_EQ(mc->Pause(), S_OK);
        ComPtr<IMediaFilter> mf;
        g.As(IID_IMediaFilter, mf);
        ComPtr<IReferenceClock> clock;
        ASSERT_EQ(mf->GetSyncSource(clock.GetAddressOf()), S_OK);
        CLSID clockClass = GUID_NULL;
        ComPtr<IBaseFilter> clockFilter;
        if (SUCCEEDED(clock.As(IID_IBaseFilter, clockFilter)))
            clockFilter->GetClassID(&clockClass);
        EXPECT_TRUE(clockClass == CLSID_QevAudioRenderer);
        mc->Stop();
    }
    unsetenv("DISPLAY");
    setenv("QEV_STANDIN", "1", 1);
}

// ---------------------------------------------------------------------------------------------
// Audio renderer

// Through SDL's file driver: exactly ffmpeg's decoding, after the silence before it is due, and
// the clock follows the sound.
TEST(AudioRenderer, WritesFfmpegsDecodingInRealTime)
{
    QEV_REQUIRE_TOOL("ffmpeg");
    const std::string file = Files::Get().Converted();
    QevTest::TempDir dir;
    const std::string pcm = dir / "pcm", log = dir / "render.log";
    const auto t0 = std::chrono::steady_clock::now();
    const auto out = PlayShowfen("-u DISPLAY SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE='" + pcm + "' QEV_RENDER_LOG='" + log + "'",
                         file);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(out, "Playing without picture.\n\nexit=0\n");
    const auto got = Bytes(pcm), ref = ReferencePcm(file, dir);
    const long long at = FindPcm(got, ref);
    ASSERT_GE(at, 0);
    ASSERT_LE(static_cast<size_t>(at) + ref.size(), got.size());
    EXPECT_TRUE(std::equal(ref.begin(), ref.end(), got.begin() + at));
    EXPECT_LT(at, 192000 / 5); // due at once: less than 200 ms of silence first
    EXPECT_GE(secs, 9.5);
    // Once playing, each piece handed to the device is heard where the one before it ended: no
    // gaps, no skips.
    const auto r = RenderLogLines::Read(log);
    ASSERT_GT(r.out.size(), 100u);
    for (size_t i = 50; i < r.out.size(); ++i) {
        if (r.out[i].offset == r.out[i - 1].offset + r.out[i - 1].bytes) {
            EXPECT_NEAR(r.out[i].heard - r.out[i - 1].heard, r.out[i - 1].bytes * 10000000LL / 192000, 2)
                << "piece " << i;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Video renderer and Showfen on a display

// Titles made by ffmpeg as a program stream and converted by Torvane, as a user's disc would be.
struct Titles {
    QevTest::TempDir dir;
    std::string Make(const std::string& name, const std::string& ffmpegInputs)
    {
        const std::string out = dir / (name + ".mkv");
        if (std::filesystem::exists(out))
            return out;
        const std::string vob = dir / (name + "/VTS_01_1.VOB");
        auto r = QevTest::MadeOnce("ffmpeg -v error -y " + ffmpegInputs + " -f vob VTS_01_1.VOB 2>&1", dir / name);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        r = QevTest::RunCommand("'" + QevTest::BinDir() + "/Torvane' '" + vob + "' '" + out + "' 2>&1");
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return out;
    }
    // 720x576 at 16:9, the frame number shown for a whole second each, softened so that two
    // scalers agree closely; 12 s, with a tone.
    std::string Numbered()
    {
        return Make("numbered", "-f lavfi -i 'testsrc=size=720x576:rate=1,fps=25,gblur=sigma=1.5' "
                                "-f lavfi -i 'sine=frequency=440:sample_rate=48000' -t 12 -aspect 16:9 "
                                "-c:v mpeg2video -q:v 2 -g 12 -bf 2 -c:a ac3 -ac 2");
    }
    // A flash in the picture and a click in the sound at every whole second, for a minute.
    std::string FlashAndClick()
    {
        return Make("flash", "-f lavfi "
                             "-i \"color=c=black:s=352x288:r=25,format=yuv420p,geq=lum='if(eq(mod(N,25),0),235,16)':cb=128:cr=128\" "
                             "-f lavfi -i \"aevalsrc='if(lt(mod(t,1),0.004),0.8*sin(2*PI*2000*t),0)':s=48000:c=stereo\" "
                             "-t 60 -c:v mpeg2video -q:v 4 -g 12 -c:a ac3 -b:a 192k");
    }
    static Titles& Get()
    {
        static Titles t;
        return t;
    }
};

// The PSNR of the luminance of two pictures of one size (the chroma is left out: SDL and ffmpeg
// upsample it differently, by design rather than by fault).
double LumaPsnr(const std::string& a, const std::string& b)
{
    const auto r = QevTest::RunCommand("ffmpeg -v info -i '" + a + "' -i '" + b +
                                       "' -lavfi '[0:v]format=gray[x];[1:v]format=gray[y];[x][y]psnr' -f null - 2>&1");
    const auto at = r.output.find("average:");
    if (at == std::string::npos)
        return 0;
    const std::string v = r.output.substr(at + 8, r.output.find(' ', at + 8) - at - 8);
    return v == "inf" ? 100 : std::atof(v.c_str());
}

// A screenshot while playing shows the frame due then, at 16:9, titled with the file name.
TEST(VideoRenderer, ShowsTheDueFrameAtItsAspectRatio)
{
    QEV_REQUIRE_DISPLAY(d);
    QEV_REQUIRE_TOOL("xwininfo");
    const std::string file = Titles::Get().Numbered();
    QevTest::TempDir dir;
    const std::string log = dir / "render.log", shot = dir / "shot.png";
    struct Joiner {
        std::thread t;
        ~Joiner()
        {
            if (t.joinable())
                t.join();
        }
    } player;
    player.t = std::thread([&] {
        PlayShowfen("DISPLAY=" + d.Name() + " SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE='" + (dir / "pcm") +
                "' QEV_RENDER_LOG='" + log + "'",
            file);
    });
    // Mid-way through second 3 the picture shows "3" and stays until 4 s.
    long long second = -1;
    for (int i = 0; i < 400 && second < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto r = RenderLogLines::Read(log);
        if (!r.shown.empty() && r.shown.back().start >= 32000000)
            second = r.shown.back().start / 10000000;
    }
    ASSERT_EQ(second, 3);
    const auto win = QevTest::RunCommand("DISPLAY=" + d.Name() + " xwininfo -root -tree");
    const auto named = win.output.find("\"numbered.mkv\"");
    ASSERT_NE(named, std::string::npos) << win.output; // titled with the file name
    int w = 0, h = 0, x = 0, y = 0;
    const std::string geo = win.output.substr(win.output.find(')', named) + 1);
    ASSERT_EQ(std::sscanf(geo.c_str(), " %dx%d+%d+%d", &w, &h, &x, &y), 4) << geo;
    // The window's picture, grabbed from the screen; the grab may take a while on a busy
    // machine, so it is compared with ffmpeg's frame of every second shown meanwhile.
    auto lastSecond = [&] {
        const auto r = RenderLogLines::Read(log);
        return r.shown.empty() ? -1LL : r.shown.back().start / 10000000;
    };
    const long long before = lastSecond();
    const auto r = QevTest::RunCommand("ffmpeg -v error -y -f x11grab -video_size " + std::to_string(w) + "x" +
                                       std::to_string(h) + " -i '" + d.Name() + "+" + std::to_string(x) + "," +
                                       std::to_string(y) + "' -draw_mouse 0 -frames:v 1 '" + shot + "' 2>&1");
    const long long after = lastSecond();
    player.t.join();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(w, 1024); // 16:9 at the picture's height
    EXPECT_EQ(h, 576);

    // Against ffmpeg's frame of those seconds, scaled to the window: the best must match.
    double psnr = 0;
    for (long long sec = std::max(before, 0LL); sec <= after && sec < 12; ++sec) {
        const std::string ref = dir / ("ref" + std::to_string(sec) + ".png");
        QevTest::RunCommand("ffmpeg -v error -y -ss " + std::to_string(sec) + ".5 -i '" + file +
                            "' -frames:v 1 -vf 'scale=" + std::to_string(w) + ":" + std::to_string(h) +
                            ":flags=bilinear' '" + ref + "'");
        psnr = std::max(psnr, LumaPsnr(shot, ref));
    }
    std::printf("screenshot against ffmpeg's frame: luma PSNR %.1f dB\n", psnr);
    EXPECT_GT(psnr, 35.0);
}

// Picture and sound of a flash-and-click title stay in step for a minute.
TEST(VideoRenderer, PictureAndSoundInStep)
{
    QEV_REQUIRE_DISPLAY(d);
    const std::string file = Titles::Get().FlashAndClick();
    QevTest::TempDir dir;
    const std::string log = dir / "render.log", pcm = dir / "pcm";
    const auto out = PlayShowfen("DISPLAY=" + d.Name() + " SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE='" + pcm +
                             "' QEV_RENDER_LOG='" + log + "'",
                         file, 200);
    EXPECT_EQ(out, "\nexit=0\n");
    const auto r = RenderLogLines::Read(log);
    const auto got = Bytes(pcm);
    // Flashes: the pictures at whole seconds (within half a frame: the conversion may shift the
    // picture's times by a few milliseconds against the sound's), when they were shown.
    std::map<long long, long long> flash;
    for (const auto& s : r.shown) {
        const long long sec = (s.start + 5000000) / 10000000;
        if (std::llabs(s.start - sec * 10000000) < 200000)
            flash[sec] = s.at;
    }
    // Clicks: where the sound written rises from silence, and when that byte was heard.
    std::map<long long, long long> click;
    for (size_t i = 0; i + 1 < got.size(); i += 4) {
        const int v = static_cast<int16_t>(got[i] | got[i + 1] << 8);
        if (std::abs(v) < 3000)
            continue;
        const long long offset = static_cast<long long>(i);
        for (const auto& o : r.out) {
            if (offset >= o.offset && offset < o.offset + o.bytes) {
                const long long heard = o.heard + (offset - o.offset) * 10000000LL / 192000;
                const long long sec = (heard + 5000000) / 10000000;
                if (!click.count(sec))
                    click[sec] = heard;
                break;
            }
        }
        i += 192000 / 2 & ~3; // on past this click
    }
    // Half of them within 20 ms, even on a machine busy with other work (the suite runs its
    // cases in parallel, and a late picture there may be a scheduler's doing);
    // bench/playback_bench.sh measures the error itself.
    std::vector<long long> steps;
    for (const auto& [sec, at] : flash) {
        if (!click.count(sec))
            continue;
        steps.push_back(std::llabs(click[sec] - at));
    }
    ASSERT_GE(steps.size(), 50u); // a flash picture may be dropped as too late on a busy machine
    std::sort(steps.begin(), steps.end());
    const long long worst = steps.back();
    const size_t within = static_cast<size_t>(std::count_if(steps.begin(), steps.end(), [](long long s) { return s <= 200000; }));
    EXPECT_LE(steps[steps.size() / 2], 200000) << "median";
    const int compared = static_cast<int>(steps.size());
    std::printf("A/V: median %lld.%lld ms, %zu of %d within 20 ms\n", steps[steps.size() / 2] / 10000,
                steps[steps.size() / 2] / 1000 % 10, within, compared);
    std::printf("A/V: %d flashes with their clicks, worst %lld.%lld ms apart\n", compared, worst / 10000,
                worst / 1000 % 10);
}

// A title whose sequence header changes the picture's size and display ratio half-way (two
// MPEG-2 streams of 3 s one after the other, made into Matroska by ffmpeg): every picture is
// shown, at its own size and ratio, and the window the user did not size takes the new
// picture's display size - larger pictures than the connection began with included.
TEST(VideoRenderer, FollowsAChangeOfPictureSizeAndRatio)
{
    QEV_REQUIRE_DISPLAY(d);
    QEV_REQUIRE_TOOL("ffmpeg");
    struct Case {
        const char* name;
        const char *first, *firstRatio, *second, *secondRatio;
        const char *firstDrawn, *secondDrawn;
    } cases[] = {
        {"smaller", "720x576", "4:3", "352x288", "16:9", "768x576", "512x288"},
        {"larger", "352x288", "4:3", "720x576", "16:9", "384x288", "1024x576"},
    };
    QevTest::TempDir dir;
    for (const auto& c : cases) {
        const std::string base = dir / c.name;
        for (int part = 0; part < 2; ++part) {
            const auto r = QevTest::RunCommand(
                "ffmpeg -v error -y -f lavfi -i 'testsrc=size=" + std::string(part ? c.second : c.first) +
                ":rate=25' -t 3 -aspect " + (part ? c.secondRatio : c.firstRatio) +
                " -c:v mpeg2video -q:v 3 -g 12 -bf 2 '" + base + std::to_string(part) + ".m2v' 2>&1");
            ASSERT_EQ(r.exitCode, 0) << r.output;
        }
        const std::string file = base + ".mkv";
        auto r = QevTest::RunCommand("cat '" + base + "0.m2v' '" + base + "1.m2v' > '" + base +
                                     ".m2v' && ffmpeg -v error -y -fflags +genpts -f mpegvideo -r 25 -i '" + base +
                                     ".m2v' -f lavfi -i 'sine=frequency=440:sample_rate=48000' -t 6 -map 0:v -map 1:a "
                                     "-c:v copy -c:a ac3 -ac 2 '" + file + "' 2>&1");
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const std::string log = base + ".log";
        const auto out = PlayShowfen("DISPLAY=" + d.Name() + " SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE='" + base +
                                         ".pcm' QEV_RENDER_LOG='" + log + "'",
                                     file);
        EXPECT_EQ(out, "\nexit=0\n") << c.name;
        // Each part's pictures at their size, drawn at their ratio: many of them (pictures the
        // decoder could not pass on would be none; a busy machine, or the sanitizer build, drops
        // some as too late).
        std::map<std::string, int> drawn[2];
        for (const auto& sh : RenderLogLines::Read(log).shown)
            ++drawn[sh.start >= 30000000 ? 1 : 0][sh.size + " " + sh.drawn];
        const std::string want[2] = {std::string(c.first) + " " + c.firstDrawn,
                                     std::string(c.second) + " " + c.secondDrawn};
        for (int part = 0; part < 2; ++part) {
            EXPECT_EQ(drawn[part].size(), 1u) << c.name << " part " << part;
            EXPECT_GE(drawn[part][want[part]], 25) << c.name << " part " << part;
        }
    }
}

} // namespace

namespace {

size_t CountShown(const std::string& log)
{
    return RenderLogLines::Read(log).shown.size();
}

// Pause and a seek while playing, in a graph of our own on a virtual display: nothing is shown or
// played while paused, playing goes on after it, and after the seek the sound is that of the
// new place and the graph still completes in time.
TEST(VideoRenderer, PauseAndSeekWhilePlaying)
{
    QEV_REQUIRE_DISPLAY(d);
    QEV_REQUIRE_TOOL("ffmpeg");
    const std::string file = Files::Get().Converted(); // 10 s
    QevTest::TempDir dir;
    const std::string log = dir / "render.log", pcm = dir / "pcm";
    setenv("DISPLAY", d.Name().c_str(), 1);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", pcm.c_str(), 1);
    setenv("QEV_RENDER_LOG", log.c_str(), 1);
    unsetenv("QEV_STANDIN");
    auto waitFor = [](auto done, int ms) {
        for (int i = 0; i < ms / 20 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return done();
    };
    LONGLONG landed = 0;
    size_t outAtSeek = 0;
    double seekMs = 0; // from the last look at the log before the seek to its return
    double afterSeekSecs = 0;
    {
        ComPtr<IGraphBuilder> g;
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_ALL, IID_IGraphBuilder, g.AsOut()), S_OK);
        ComPtr<IBaseFilter> src;
        CLSID clsid;
        ASSERT_EQ(CLSIDFromProgID(L"Qev.Fontar", &clsid), S_OK);
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IBaseFilter, src.AsOut()), S_OK);
        ASSERT_EQ(g->AddFilter(src.Get(), L"src"), S_OK);
        ComPtr<IFileSourceFilter> fs;
        src.As(IID_IFileSourceFilter, fs);
        ASSERT_EQ(fs->Load(Wide(file).c_str(), nullptr), S_OK);
        auto outs = Graph::Pins(src.Get(), PINDIR_OUTPUT);
        for (auto& p : outs)
            ASSERT_EQ(g->Render(p.Get()), S_OK);
        ComPtr<IMediaControl> mc;
        ComPtr<IMediaEvent> ev;
        g.As(IID_IMediaControl, mc);
        g.As(IID_IMediaEvent, ev);

        ASSERT_EQ(mc->Run(), S_OK);
        ASSERT_TRUE(waitFor([&] { return CountShown(log) >= 25; }, 10000));
        // The position the renderers tell: the graph's clock (the audio renderer) against the
        // stream's start, on the file's time line. Playing, it runs with the wall clock, and the
        // video renderer tells the same.
        ComPtr<IMediaFilter> mf;
        g.As(IID_IMediaFilter, mf);
        ComPtr<IReferenceClock> clock;
        ASSERT_EQ(mf->GetSyncSource(clock.GetAddressOf()), S_OK);
        ComPtr<IQevStreamPosition> soundAt, pictureAt;
        ASSERT_EQ(clock.As(IID_IQevStreamPosition, soundAt), S_OK) << "the clock is the audio renderer";
        ComPtr<IBaseFilter> videoRenderer;
        ASSERT_EQ(g->FindFilterByName(L"Video Renderer", videoRenderer.GetAddressOf()), S_OK);
        ASSERT_EQ(videoRenderer.As(IID_IQevStreamPosition, pictureAt), S_OK);
        auto position = [](IQevStreamPosition* p) {
            LONGLONG t = -1;
            return p->GetPosition(&t) == S_OK ? t : -1;
        };
        {
            const auto w0 = std::chrono::steady_clock::now();
            const LONGLONG p0 = position(soundAt.Get());
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const LONGLONG p1 = position(soundAt.Get()), v1 = position(pictureAt.Get());
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
            ASSERT_GE(p0, 0);
            EXPECT_NEAR((p1 - p0) / 1e7, wall, 0.06);
            EXPECT_NEAR(v1 / 1e7, p1 / 1e7, 0.05);
        }
        // Paused: no picture and no sound goes out, and the position stands still.
        ASSERT_EQ(mc->Pause(), S_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto paused = RenderLogLines::Read(log);
        const LONGLONG pausedAt = position(soundAt.Get());
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const auto still = RenderLogLines::Read(log);
        EXPECT_EQ(still.shown.size(), paused.shown.size());
        EXPECT_EQ(still.out.size(), paused.out.size());
        EXPECT_EQ(position(soundAt.Get()), pausedAt);
        EXPECT_NEAR(position(pictureAt.Get()) / 1e7, pausedAt / 1e7, 0.05);
        // Playing again: it goes on.
        ASSERT_EQ(mc->Run(), S_OK);
        ASSERT_TRUE(waitFor([&] { return CountShown(log) >= still.shown.size() + 10; }, 5000)) << "stalled after pause";

        // A seek to 6 s while playing.
        outAtSeek = RenderLogLines::Read(log).out.size();
        const auto seekAsked = std::chrono::steady_clock::now();
        bool first = true;
        for (auto& p : outs) {
            ComPtr<IMediaSeeking> seek;
            ASSERT_EQ(p.As(IID_IMediaSeeking, seek), S_OK);
            LONGLONG t = 60000000;
            ASSERT_TRUE(SUCCEEDED(seek->SetPositions(&t, AM_SEEKING_AbsolutePositioning | AM_SEEKING_ReturnTime,
                                                     nullptr, AM_SEEKING_NoPositioning)));
            if (first)
                landed = t;
            first = false;
        }
        const auto t0 = std::chrono::steady_clock::now();
        seekMs = std::chrono::duration<double, std::milli>(t0 - seekAsked).count();
        // The position goes on from the landing place.
        EXPECT_TRUE(waitFor([&] { return position(soundAt.Get()) >= landed + 5000000; }, 5000));
        EXPECT_LT(position(soundAt.Get()), landed + 20000000);
        LONG code = 0;
        LONG_PTR p1, p2;
        while (ev->GetEvent(&code, &p1, &p2, 20000) == S_OK && code != EC_COMPLETE && code != EC_ERRORABORT)
            ev->FreeEventParams(code, p1, p2);
        afterSeekSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(code, EC_COMPLETE);
        mc->Stop();
    }
    unsetenv("DISPLAY");
    unsetenv("QEV_RENDER_LOG");
    setenv("QEV_STANDIN", "1", 1);

    // Completed in about the time left after the landing place (plus the restart), no stall.
    const double left = 10.0 - landed / 1e7;
    EXPECT_LT(afterSeekSecs, left + 2.0) << "landed at " << landed / 1e7 << " s";
    EXPECT_GT(afterSeekSecs, left - 1.0) << "landed at " << landed / 1e7 << " s";
    // The sound after the seek is ffmpeg's decoding of the landing place, not stale sound from
    // before it. The new segment's first piece is the first whose time does not follow on from
    // the piece before it.
    const auto r = RenderLogLines::Read(log);
    ASSERT_GT(r.out.size(), outAtSeek + 10);
    const auto got = Bytes(pcm);
    const auto ref = ReferencePcm(file, dir);
    auto followsOn = [&](size_t i) {
        const auto &a = r.out[i - 1], &b = r.out[i];
        return b.offset == a.offset + a.bytes && std::llabs(b.heard - a.heard - a.bytes * 10000000LL / 192000) < 2;
    };
    size_t restart = std::max<size_t>(outAtSeek, 1);
    while (restart < r.out.size() && followsOn(restart))
        ++restart;
    ASSERT_LT(restart + 4, r.out.size()) << "no new segment in the sound";
    // What went out between the last look before the seek and the flush is the old place's
    // sound, a device callback (21 ms) at a time; more is stale sound played after the seek.
    EXPECT_LE(restart - outAtSeek, static_cast<size_t>(seekMs / 21 + 2)) << "stale sound after the seek";
    const auto& first = r.out[restart];
    // It begins with the sound frame (32 ms) at or around the landing place...
    EXPECT_GT(first.heard, landed - 320000);
    EXPECT_LT(first.heard, landed + 640000);
    // ...and plays on from there without a gap.
    for (size_t i = restart + 1; i < restart + 4; ++i)
        EXPECT_TRUE(followsOn(i)) << "piece " << i - restart << " after the restart";
    // Its bytes are those of ffmpeg's decoding at that time. They are compared one sound frame
    // in (1536 samples): the first frame of a decoder started afresh lacks the overlap with the
    // frame before it, so its first block is not what a decoding that ran through it gives.
    constexpr long long kFrameIn = 1536 * 4, kCompared = 4096;
    const long long at = first.offset + kFrameIn;
    ASSERT_LE(static_cast<size_t>(at + kCompared), got.size());
    auto sampleAt = [](const std::vector<unsigned char>& v, size_t i) {
        return static_cast<int>(static_cast<int16_t>(v[i] | v[i + 1] << 8));
    };
    auto residue = [&](long long pos) {
        double diff = 0;
        for (long long k = 0; k < kCompared; k += 2)
            diff += std::abs(sampleAt(got, static_cast<size_t>(at + k)) - sampleAt(ref, static_cast<size_t>(pos + k)));
        return diff;
    };
    double energy = 0;
    for (long long k = 0; k < kCompared; k += 2)
        energy += std::abs(sampleAt(got, static_cast<size_t>(at + k)));
    ASSERT_GT(energy, 0) << "silence where the sound of the new place should be";
    // Where in the whole decoding, within 1.5 s of the landing place, that sound fits best: at
    // the time the renderer says it played, to the sample frame.
    const long long due = std::llround(static_cast<double>(first.heard) * 192000 / 10000000 / 4) * 4 + kFrameIn;
    const long long centre = landed * 192000 / 10000000 / 4 * 4;
    long long best = -1;
    double bestDiff = 1e30;
    for (long long pos = std::max(0LL, centre - 288000);
         pos + kCompared <= static_cast<long long>(ref.size()) && pos < centre + 288000; pos += 4) {
        const double d = residue(pos);
        if (d < bestDiff) {
            bestDiff = d;
            best = pos;
        }
    }
    std::printf("Seek: landed %.3f s, sound resumed at %.3f s, found at %.3f s with a residue of %.2f%%\n",
                landed / 1e7, first.heard / 1e7, (best - kFrameIn) / 192000.0, 100.0 * bestDiff / energy);
    EXPECT_NEAR(best, due, 4) << "the sound after the seek is not that of its time";
    EXPECT_LT(residue(due), energy / 100) << "the sound after the seek differs from the file's";
}

} // namespace
