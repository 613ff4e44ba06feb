// Throughput of the muxer core in process: an MPEG-2 video and an AC-3 elementary stream, read
// into memory first, go through the stream objects in 2048-byte samples (video and audio taking
// turns in proportion to their sizes) into a Matroska file written through the platform's file
// stream. Prints the input bytes, the seconds spent and MB/s; bench/muxcore_bench.sh sets these
// next to mkvmerge muxing the same two files.
//
//   muxcorebench VIDEO.m2v AUDIO.ac3 OUT.mkv
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "mux/mkvcontext.h"
#include "mux/mkvstreamac3.h"
#include "mux/mkvstreammpeg2.h"
#include "qev/dshowext.h"

namespace {

using Bytes = std::vector<BYTE>;

Bytes ReadAll(const char* path)
{
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    Bytes b(f ? static_cast<std::size_t>(f.tellg()) : 0);
    f.seekg(0);
    f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return b;
}

// A media sample over a slice of memory, without time stamps: the tracks keep their own timing.
class Slice : public IMediaSample {
public:
    Slice(const BYTE* p, LONG n) : m_p(const_cast<BYTE*>(p)), m_n(n) {}
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetPointer(BYTE** pp) override
    {
        *pp = m_p;
        return S_OK;
    }
    STDMETHODIMP_(LONG) GetSize() override { return m_n; }
    STDMETHODIMP GetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return VFW_E_SAMPLE_TIME_NOT_SET; }
    STDMETHODIMP SetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    STDMETHODIMP IsSyncPoint() override { return S_FALSE; }
    STDMETHODIMP SetSyncPoint(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP IsPreroll() override { return S_FALSE; }
    STDMETHODIMP SetPreroll(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP_(LONG) GetActualDataLength() override { return m_n; }
    STDMETHODIMP SetActualDataLength(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE**) override { return S_FALSE; }
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP IsDiscontinuity() override { return S_FALSE; }
    STDMETHODIMP SetDiscontinuity(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP GetMediaTime(LONGLONG*, LONGLONG*) override { return VFW_E_MEDIA_TIME_NOT_SET; }
    STDMETHODIMP SetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }

private:
    BYTE* m_p;
    LONG m_n;
};

// The sequence header (with its extension) at the start of the stream, as a demultiplexer
// would put it into the connection type.
Bytes Mpeg2Format(const Bytes& es)
{
    std::size_t b = 0;
    while (b + 4 <= es.size() && !(es[b] == 0 && es[b + 1] == 0 && es[b + 2] == 1 && es[b + 3] == 0xB3))
        ++b;
    std::size_t e = b + 4;
    while (e + 4 <= es.size() && !(es[e] == 0 && es[e + 1] == 0 && es[e + 2] == 1 && es[e + 3] != 0xB5))
        ++e;
    if (e + 4 > es.size())
        return {};
    Bytes format(offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + (e - b), 0);
    auto* mpg = reinterpret_cast<MPEG2VIDEOINFO*>(format.data());
    mpg->hdr.bmiHeader.biSize = 40;
    mpg->hdr.bmiHeader.biWidth = es[b + 4] * 16 + (es[b + 5] >> 4);
    mpg->hdr.bmiHeader.biHeight = (es[b + 5] & 0x0F) * 256 + es[b + 6];
    mpg->cbSequenceHeader = static_cast<DWORD>(e - b);
    std::memcpy(format.data() + offsetof(MPEG2VIDEOINFO, dwSequenceHeader), es.data() + b, e - b);
    return format;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: muxcorebench VIDEO.m2v AUDIO.ac3 OUT.mkv\n");
        return 2;
    }
    const Bytes v = ReadAll(argv[1]);
    const Bytes a = ReadAll(argv[2]);
    Bytes format = Mpeg2Format(v);
    if (format.empty() || a.empty()) {
        std::fprintf(stderr, "muxcorebench: no sequence header or no audio\n");
        return 1;
    }
    AM_MEDIA_TYPE mt{};
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = MEDIASUBTYPE_MPEG2_VIDEO;
    mt.formattype = FORMAT_MPEG2Video;
    mt.cbFormat = static_cast<ULONG>(format.size());
    mt.pbFormat = format.data();
    WAVEFORMATEX wfx = {WAVE_FORMAT_DOLBY_AC3, 2, 48000, 24000, 4, 0, 0};
    std::string out = argv[3];
    std::wstring wout(out.begin(), out.end());

    const auto t0 = std::chrono::steady_clock::now();
    IStream* pStream = nullptr;
    if (FAILED(QevPlatform::CreateFileStream(wout.c_str(), &pStream))) {
        std::fprintf(stderr, "muxcorebench: cannot create %s\n", argv[3]);
        return 1;
    }
    HRESULT hr = S_OK;
    {
        Plaitor::MkvContext ctx;
        Plaitor::MkvStreamVideoMpeg2 video(ctx, mt);
        Plaitor::MkvStreamAudioAc3 audio(ctx, reinterpret_cast<const BYTE*>(&wfx), sizeof wfx);
        ctx.SetVideo(&video);
        ctx.SetAudio(&audio);
        ctx.Open(pStream);
        constexpr std::size_t kPiece = 2048;
        std::size_t vo = 0, ao = 0;
        while ((vo < v.size() || ao < a.size()) && SUCCEEDED(hr)) {
            // Keep both streams at the same fraction of their length, as a demultiplexer would.
            const bool takeVideo = ao >= a.size() || (vo < v.size() && double(vo) / v.size() <= double(ao) / a.size());
            const Bytes& es = takeVideo ? v : a;
            std::size_t& off = takeVideo ? vo : ao;
            const std::size_t n = std::min(kPiece, es.size() - off);
            Slice s(es.data() + off, static_cast<LONG>(n));
            off += n;
            hr = takeVideo ? video.Receive(&s) : audio.Receive(&s);
        }
        video.EndOfStream();
        audio.EndOfStream();
        if (SUCCEEDED(hr))
            hr = ctx.GetError();
        ctx.SetVideo(nullptr);
        ctx.SetAudio(nullptr);
    }
    pStream->Release();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (FAILED(hr)) {
        std::fprintf(stderr, "muxcorebench: muxing failed (0x%08x)\n", static_cast<unsigned>(hr));
        return 1;
    }
    const double mb = double(v.size() + a.size()) / 1e6;
    std::printf("muxcore input_bytes=%zu seconds=%.3f MB/s=%.1f\n", v.size() + a.size(), secs, mb / secs);
    return 0;
}
