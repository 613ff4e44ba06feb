// The platform's decoders on every kind the reading filters offer beyond the sample's MPEG-2 and
// AC-3: DTS, MPEG audio layers II and III, PCM of either byte order and 16 or 24 bits, and VP8,
// each from a file outside tools make, through the source filter and the decoder into a
// stand-in, against ffmpeg's decoding of the same file; and Showfen on a title with subtitles.
#include <gtest/gtest.h>

#include <sstream>

#include "mediacheck.h"
#include "mkvreadtest.h"
#include "virtualdisplay.h"
#include "qev/dshowext.h"

using namespace MkvReadTest;

namespace {

class ComEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
    void TearDown() override { CoUninitialize(); }
};
const auto* s_com = ::testing::AddGlobalTestEnvironment(new ComEnvironment);

// Plays the file's pin `pin` through the decoder into a stand-in; what the stand-in got.
std::vector<LogEntry> Decode(const std::string& file, const CLSID& decoder, size_t pin)
{
    Graph g;
    ComPtr<IBaseFilter> src, dec;
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(L"Qev.Fontar", &clsid), S_OK);
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IBaseFilter, src.AsOut()), S_OK);
    EXPECT_EQ(g.G()->AddFilter(src.Get(), L"src"), S_OK);
    ComPtr<IFileSourceFilter> fs;
    src.As(IID_IFileSourceFilter, fs);
    EXPECT_EQ(fs->Load(Wide(file).c_str(), nullptr), S_OK);
    const auto outs = Graph::Pins(src.Get(), PINDIR_OUTPUT);
    if (outs.size() <= pin) {
        ADD_FAILURE() << "no pin " << pin;
        return {};
    }
    EXPECT_EQ(CoCreateInstance(decoder, nullptr, CLSCTX_ALL, IID_IBaseFilter, dec.AsOut()), S_OK);
    EXPECT_EQ(g.G()->AddFilter(dec.Get(), L"dec"), S_OK);
    EXPECT_EQ(g.G()->ConnectDirect(outs[pin].Get(), Graph::Pins(dec.Get(), PINDIR_INPUT)[0].Get(), nullptr), S_OK);
    g.ConnectStandIn(Graph::Pins(dec.Get(), PINDIR_OUTPUT)[0].Get());
    const size_t mark = PresentLog::Get().Mark();
    EXPECT_EQ(g.Control()->Run(), S_OK);
    EXPECT_EQ(g.Events({EC_COMPLETE, EC_ERRORABORT}, 120000).back(), EC_COMPLETE);
    g.Control()->Stop();
    return PresentLog::OfPin(PresentLog::Get().Since(mark), "Out");
}

std::string MakeFile(const std::string& name, const std::string& commands)
{
    const std::string out = Files::Get().Dir() / name;
    const auto r = QevTest::RunCommand("cd '" + Files::Get().Dir().Path().string() + "' && " + commands + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << commands << "\n" << r.output;
    return out;
}

} // namespace

// Sound of every kind decodes to the samples ffmpeg decodes from the same file (16 bits, the
// track's channels), as one stream cut anywhere, each piece starting where the one before ended
// and lasting its samples.
TEST(Decoders, SoundKindsEqualFfmpegDecoding)
{
    QEV_REQUIRE_TOOL("ffmpeg");
    QEV_REQUIRE_TOOL("mkvmerge");
    const std::string sine = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:beep_factor=3:sample_rate=";
    const bool mp3 = QevTest::RunCommand("ffmpeg -hide_banner -encoders 2>/dev/null").output.find("libmp3lame") !=
                     std::string::npos;
    struct Case {
        std::string name, commands;
        int channels, rate;
    };
    std::vector<Case> cases = {
        {"dts.mkv", sine + "48000 -t 3 -ac 6 -c:a dca -strict -2 k.dts && mkvmerge -q -o dts.mkv k.dts", 6, 48000},
        {"mp2.mkv", sine + "48000 -t 3 -ac 2 -c:a mp2 -b:a 192k k.mp2 && mkvmerge -q -o mp2.mkv k.mp2", 2, 48000},
        {"wav16.mkv", sine + "44100 -t 3 -ac 2 -c:a pcm_s16le k16.wav && mkvmerge -q -o wav16.mkv k16.wav", 2, 44100},
        {"wav24.mkv", sine + "96000 -t 2 -ac 6 -c:a pcm_s24le k24.wav && mkvmerge -q -o wav24.mkv k24.wav", 6, 96000},
        {"be16.mkv", sine + "48000 -t 3 -ac 1 -c:a pcm_s16be be16.mkv", 1, 48000},
        {"be24.mkv", sine + "48000 -t 2 -ac 8 -c:a pcm_s24be be24.mkv", 8, 48000},
    };
    if (mp3)
        cases.push_back({"mp3.mkv", sine + "44100 -t 3 -ac 2 -c:a libmp3lame k.mp3 && mkvmerge -q -o mp3.mkv k.mp3", 2,
                         44100});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = MakeFile(c.name, c.commands);
        const auto got = Decode(file, CLSID_QevAudioDecoder, 0);
        const std::string raw = Files::Get().Dir() / (c.name + ".raw");
        ASSERT_EQ(QevTest::RunCommand("ffmpeg -v error -y -i '" + file + "' -map 0:a -f s16le '" + raw + "'").exitCode,
                  0);
        const auto ref = QevTest::ReadFileBytes(raw);
        ASSERT_FALSE(got.empty());
        ASSERT_FALSE(ref.empty());
        const long long frameBytes = 2LL * c.channels;
        size_t at = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_LE(at + static_cast<size_t>(got[i].size), ref.size()) << "piece " << i;
            ASSERT_EQ(got[i].crc, QevTest::Crc32Hex(ref.data() + at, static_cast<size_t>(got[i].size))) << "piece " << i;
            ASSERT_EQ(got[i].size % frameBytes, 0) << "piece " << i;
            ASSERT_TRUE(got[i].hasStart && got[i].hasStop) << "piece " << i;
            // Times pass through from the file, whose block times are rounded to its timecode
            // scale (1 ms for ffmpeg's files) while a piece lasts exactly its samples.
            if (i) {
                EXPECT_NEAR(got[i].start, got[i - 1].stop, 10000) << "piece " << i;
            }
            EXPECT_NEAR(got[i].stop - got[i].start, got[i].size / frameBytes * 10000000LL / c.rate, 1) << "piece " << i;
            at += static_cast<size_t>(got[i].size);
        }
        EXPECT_EQ(at, ref.size());
        EXPECT_EQ(got.front().start, 0);
    }
}

// VP8 pictures, frame for frame as ffmpeg decodes them, with the file's times.
TEST(Decoders, Vp8EqualsFfmpegDecoding)
{
    QEV_REQUIRE_TOOL("ffmpeg");
    const std::string file =
        MakeFile("vp8.mkv", "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 4 -c:v libvpx "
                            "-b:v 500k -g 30 vp8.mkv");
    const auto got = Decode(file, CLSID_QevVideoDecoder, 0);
    const auto want = QevTest::FfmpegFrameCrcs(file, "0:v", "-fps_mode passthrough -pix_fmt yuv420p");
    ASSERT_EQ(want.size(), 100u);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].size, 320 * 240 * 3 / 2) << "picture " << i;
        EXPECT_EQ(got[i].crc, want[i]) << "picture " << i;
        ASSERT_TRUE(got[i].hasStart) << "picture " << i;
        EXPECT_EQ(got[i].start, static_cast<long long>(i) * 400000) << "picture " << i;
    }
}

// Showfen on a title with subtitles (MPEG-2, AC-3 and a VobSub track, as mkvmerge makes it from a
// spumux .idx/.sub pair) on a virtual display with SDL's file sound device: picture and sound
// are decoded and played, and the subpicture pin, which no decoder takes, is played by the
// presentation stand-in on the graph's clock instead of failing the file: it says nothing of
// playing without picture or sound, and the stand-in's record holds every subpicture unit.
TEST(Decoders, ShowfenPlaysATitleWithSubtitles)
{
    QEV_REQUIRE_TOOL("xvfb-run");
    QEV_REQUIRE_TOOL("spumux");
    QEV_REQUIRE_TOOL("mkvmerge");
    std::string script = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -f lavfi -i "
                         "sine=sample_rate=48000 -t 3 -target pal-dvd -c:a ac3 in.mpg"
                         " && ffmpeg -nostdin -v error -y -f lavfi -i 'color=c=black@0.0:s=720x576,format=rgba,"
                         "drawbox=x=100:y=400:w=200:h=60:color=white@1.0:t=fill' -frames:v 1 s.png"
                         " && printf '%s\\n' '<subpictures><stream>' "
                         "'<spu start=\"00:00:00.50\" end=\"00:00:01.00\" image=\"s.png\"/>' "
                         "'<spu start=\"00:00:01.50\" end=\"00:00:02.00\" image=\"s.png\"/>' '</stream></subpictures>'"
                         " > sub.xml && spumux -s 0 sub.xml < in.mpg > vs.mpg 2>/dev/null"
                         " && ffmpeg -nostdin -v error -y -i vs.mpg -map 0:s:0 -c copy sub.mkv"
                         " && mkvextract -q sub.mkv tracks 0:raw.idx"
                         " && { echo '# VobSub index file, v7 (do not modify this line!)'; echo 'size: 720x576';"
                         " sed 1d raw.idx; } > vs.idx && mv raw.sub vs.sub && mkvmerge -q -o subs.mkv vs.mpg vs.idx";
    const std::string file = MakeFile("subs.mkv", script);
    const std::string log = Files::Get().Dir() / "showfen.log";
    const std::string sound = Files::Get().Dir() / "sound.raw";
    const std::string supp = Files::Get().Dir() / "lsan.supp";
    QevTest::WriteFileBytes(supp, QevTest::kSdlLeakSuppressions, sizeof QevTest::kSdlLeakSuppressions - 1);
    const char* lsan = std::getenv("LSAN_OPTIONS");
    const std::string lsanOptions = std::string(lsan && *lsan ? lsan : "") + (lsan && *lsan ? ":" : "") +
                                    "suppressions=" + supp;
    const auto r = QevTest::RunCommand("xvfb-run -a -s '-screen 0 1024x768x24' env -u QEV_STANDIN SDL_AUDIODRIVER=disk "
                                       "LSAN_OPTIONS='" + lsanOptions + "' SDL_DISKAUDIOFILE='" + sound +
                                       "' QEV_PRESENT_LOG='" + log +
                                       "' timeout -s INT 60 '" + QevTest::BinDir() + "/Showfen' '" + file +
                                       "' </dev/null 2>/dev/null; echo \"exit=$?\"");
    EXPECT_NE(r.output.find("exit=0"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("without"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Unable"), std::string::npos) << r.output;
    const auto got = PresentLog::Parse(log);
    size_t units = 0, ends = 0;
    for (const auto& e : got) {
        EXPECT_EQ(e.pin, "Track3") << "only the subpicture pin goes to the stand-in";
        units += !e.eos;
        ends += e.eos;
    }
    EXPECT_EQ(units, 2u);
    EXPECT_EQ(ends, 1u);
    // The 3 s of sound reached the device (16 bits at 48 kHz, one channel at least).
    EXPECT_GE(QevTest::ReadFileBytes(sound).size(), 3u * 48000 * 2);
}
