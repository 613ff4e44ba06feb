// The DVD LPCM track (A_PCM/INT/BIG with BitDepth): the substream's sample groups are cut into
// frames of 10 ms each, timed on the sound tracks' time line (MkvStreamAudio), where a stamp is
// taken as its sample's first byte's. 16-bit samples are big-endian already and
// pass through; a DVD group of 20- or 24-bit samples (two samples of every channel: the high 16
// bits of each, then the low bits of each) is unpacked into plain big-endian 24-bit samples, so
// a 20-bit stream becomes a 24-bit track whose low four bits are zero. At the end of the stream
// the whole groups left make a shorter last frame; a partial group cannot be played and is
// dropped.
#pragma once

#include "mux/mkvstreamaudio.h"

#include <vector>

namespace Plaitor {

class MkvStreamAudioLpcm : public MkvStreamAudio {
public:
    class PcmFrame : public TimedFrame {
    public:
        PcmFrame(MkvStream& stream, std::vector<BYTE>&& data);

        const BYTE* GetData() const override { return m_data.data(); }
        ULONG GetSize() const override { return static_cast<ULONG>(m_data.size()); }

    private:
        std::vector<BYTE> m_data;
    };

    // The format block is the WAVEFORMATEX of the DVD header: wBitsPerSample 16, 20 or 24,
    // 1 to 8 channels, 48 or 96 kHz.
    MkvStreamAudioLpcm(MkvContext& context, const BYTE* pb, ULONG cb);

    // S_OK for a format this track can carry, else VFW_E_TYPE_NOT_ACCEPTED.
    static HRESULT CheckLpcmFormat(const BYTE* pb, ULONG cb);
    // Unpacks `groups` DVD sample groups of `bits` (16, 20 or 24) and `channels` from src into
    // big-endian samples (2 bytes each for 16 bits, else 3) appended to dst.
    static void Unpack(const BYTE* src, std::size_t groups, int bits, int channels, std::vector<BYTE>& dst);

protected:
    HRESULT OnReceive(IMediaSample* pSample, const BYTE* p, LONG len) override;
    void OnDrain() override;
    void OnInputQuiet() override;
    void WriteName() override;
    void WriteCodecID() override;
    void WriteCodecName() override;
    std::uint16_t TrackChannels() const override { return static_cast<std::uint16_t>(m_channels); }
    // 16-bit samples stay 16-bit; 20-bit ones are unpacked to 24 bits.
    BYTE TrackBitDepth() const override { return static_cast<BYTE>(m_bits == 16 ? 16 : 24); }

private:
    // Unpacks whole groups straight from a sample into the frame being built; only a group
    // split between two samples is gathered first.
    void Feed(const BYTE* p, std::size_t n);
    void AddGroups(const BYTE* src, std::size_t groups);
    // Hands the frame being built on, however many groups it holds.
    void EmitFrame();

    int m_bits;
    int m_channels;
    std::size_t m_groupBytes;  // one DVD group: two samples of every channel
    std::size_t m_frameGroups; // groups per 10 ms frame
    std::vector<BYTE> m_frame; // the frame being built, its samples unpacked
    std::size_t m_groupsIn = 0; // groups in it
    BYTE m_partial[48];        // the start of a group the next sample ends (8 channels of 24 bits)
    std::size_t m_partialLen = 0;
    std::int64_t m_cut = 0; // bytes cut into frames (or dropped) so far
};

} // namespace Plaitor
