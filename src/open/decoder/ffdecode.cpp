/*
 * Decodes the first audio stream of a file with libavformat and libavcodec, and converts it with
 * libswresample to packed 16-bit mono at a chosen rate. It also resamples such mono samples
 * between rates in pieces. decode_s16_mono reads packets and feeds each decoded frame straight
 * into a Resampler, which appends to one output string and enforces the byte limit. The decoder is
 * drained first and the resampler after it. Small owner structs free each library object when the
 * function exits, whether it returns or throws. MonoResampler counts samples in and out so that
 * flush can bring the total to the exact expected length.
 */
#include "open/decoder/ffdecode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cerrno>

#include "common/errors.h"
#include "open/audio_formats.h"

namespace tv::open::ffdecode {
namespace {

// The buffer starts zeroed, so the text returned is terminated.
std::string av_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

// Only a missing file and exhausted memory get their own Python kinds; every other library error
// is a RuntimeError, with the library's text after `what`.
[[noreturn]] void fail(const std::string& what, int code) {
    if (code == AVERROR(ENOENT)) raise(PyKind::FileNotFoundError, what + ": " + av_text(code));
    if (code == AVERROR(ENOMEM)) raise(PyKind::MemoryError, what + ": " + av_text(code));
    raise(PyKind::RuntimeError, what + ": " + av_text(code));
}

struct InputFile {
    AVFormatContext* ctx = nullptr;
    ~InputFile() {
        if (ctx) avformat_close_input(&ctx);
    }
};

struct Decoder {
    AVCodecContext* ctx = nullptr;
    ~Decoder() { avcodec_free_context(&ctx); }
};

struct Frame {
    AVFrame* p = av_frame_alloc();
    ~Frame() { av_frame_free(&p); }
};

struct Packet {
    AVPacket* p = av_packet_alloc();
    ~Packet() { av_packet_free(&p); }
};

struct Options {
    AVDictionary* d = nullptr;
    ~Options() { av_dict_free(&d); }
};

// Resamples frames as they come out of the decoder and appends the result to
// `out`, so that the decoded frames never pile up. Configured from the first
// frame; when a later frame changes format, layout or rate, the samples still
// held are flushed and the resampler starts again for the new input.
class Resampler {
public:
    Resampler(std::string& out, int rate, size_t max_bytes) : out_(out), out_rate_(rate), max_bytes_(max_bytes) {}
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;
    ~Resampler() {
        swr_free(&swr_);
        av_channel_layout_uninit(&in_layout_);
    }

    void feed(const AVFrame* f) {
        AVChannelLayout layout{};
        // A frame with unspecified channel order gets the default layout for its channel count;
        // two channels, for instance, become the standard stereo layout.
        if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
            av_channel_layout_default(&layout, f->ch_layout.nb_channels);
        } else {
            int err = av_channel_layout_copy(&layout, &f->ch_layout);
            if (err < 0) fail("could not read the channel layout", err);
        }
        if (layout.nb_channels <= 0) {
            av_channel_layout_uninit(&layout);
            raise(PyKind::ValueError, "a decoded frame has no channels");
        }
        // Reconfiguration happens on the first frame, since swr_ starts null, and whenever the
        // format, rate or layout differ from the previous frame.
        bool same = swr_ && f->format == in_format_ && f->sample_rate == in_rate_ &&
                    av_channel_layout_compare(&layout, &in_layout_) == 0;
        if (!same) {
            try {
                // Samples held under the old settings are drained before the context is freed, or
                // they would be lost. If draining throws, the copied layout is released first.
                flush();
            } catch (...) {
                av_channel_layout_uninit(&layout);
                throw;
            }
            swr_free(&swr_);
            av_channel_layout_uninit(&in_layout_);
            in_layout_ = layout;  // takes ownership
            in_format_ = f->format;
            in_rate_ = f->sample_rate;
            configure();
        } else {
            av_channel_layout_uninit(&layout);
        }
        convert(const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    }

    // Drains what the resampler still holds (its filter delay).
    void flush() {
        // No frame yet means nothing is held; each drain step returns 0 once the filter delay is
        // empty.
        if (!swr_) return;
        for (;;) {
            if (convert(nullptr, 0) == 0) break;
        }
    }

private:
    void configure() {
        // The output is one channel of S16 at the asked rate; only the input side follows the
        // frame.
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        int err = swr_alloc_set_opts2(&swr_, &mono, AV_SAMPLE_FMT_S16, out_rate_, &in_layout_,
                                      static_cast<AVSampleFormat>(in_format_), in_rate_, 0, nullptr);
        if (err < 0) fail("could not set up the resampler", err);
        err = swr_init(swr_);
        if (err < 0) fail("could not set up the resampler", err);
    }

    int convert(const uint8_t** in, int n) {
        // Example: an estimate of 1024 samples becomes 1040 with headroom, so 2080 bytes are
        // reserved; if 1000 samples come out, the string is cut back to 2000 bytes.
        int cap = swr_get_out_samples(swr_, n);
        if (cap < 0) fail("resampling failed", cap);
        if (cap == 0 && in == nullptr) return 0;
        cap += 16;  // headroom: the bound is an estimate
        size_t old = out_.size();
        out_.resize(old + static_cast<size_t>(cap) * 2);
        auto* dst = reinterpret_cast<uint8_t*>(out_.data() + old);
        int got = swr_convert(swr_, &dst, cap, in, n);
        if (got < 0) {
            out_.resize(old);
            fail("resampling failed", got);
        }
        out_.resize(old + static_cast<size_t>(got) * 2);
        // Checked after every conversion, so the output can pass max_bytes by at most one
        // conversion before the ValueError.
        if (out_.size() > max_bytes_) {
            raise(PyKind::ValueError, "more than " + std::to_string(max_bytes_) + " bytes of samples");
        }
        return got;
    }

    std::string& out_;
    int out_rate_;
    size_t max_bytes_;
    SwrContext* swr_ = nullptr;
    AVChannelLayout in_layout_{};
    int in_format_ = -1;
    int in_rate_ = 0;
};

// EAGAIN means the decoder wants more input and EOF means it is drained; both end this round. Each
// frame is unreferenced after feeding, so the same AVFrame is reused.
void receive_all(AVCodecContext* dec, AVFrame* frame, Resampler& rs) {
    for (;;) {
        int err = avcodec_receive_frame(dec, frame);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
        if (err < 0) fail("could not decode the audio", err);
        rs.feed(frame);
        av_frame_unref(frame);
    }
}

}  // namespace

std::string decode_s16_mono(const std::string& url, int sample_rate, size_t max_bytes) {
    // c_str would stop at an embedded null and open a different path from the one given.
    if (url.find('\0') != std::string::npos) raise(PyKind::ValueError, "embedded null byte");
    if (sample_rate <= 0) raise(PyKind::ValueError, "the sample rate must be positive");

    InputFile in;
    Options opts;
    // Only plain files, read by a single-file container demuxer: the file
    // cannot make the demuxer reach out to another protocol, nor, as a
    // playlist or image sequence, to other files.
    av_dict_set(&opts.d, "protocol_whitelist", kLocalProtocols, 0);
    av_dict_set(&opts.d, "format_whitelist", kAudioDemuxers, 0);
    int err = avformat_open_input(&in.ctx, url.c_str(), nullptr, &opts.d);
    if (err < 0) fail("could not open the file", err);
    err = avformat_find_stream_info(in.ctx, nullptr);
    if (err < 0) fail("could not read the file", err);

    int index = -1;
    // The first audio stream is kept; every other stream is marked discard-all so the demuxer may
    // drop its packets.
    for (unsigned i = 0; i < in.ctx->nb_streams; ++i) {
        if (index < 0 && in.ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            index = static_cast<int>(i);
        else
            in.ctx->streams[i]->discard = AVDISCARD_ALL;
    }
    if (index < 0) raise(PyKind::ValueError, "no audio stream in that file");
    AVStream* st = in.ctx->streams[index];

    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) raise(PyKind::ValueError, std::string("no decoder for the audio codec ") +
                                              avcodec_get_name(st->codecpar->codec_id));
    Decoder dec;
    dec.ctx = avcodec_alloc_context3(codec);
    if (!dec.ctx) raise(PyKind::MemoryError, "out of memory");
    err = avcodec_parameters_to_context(dec.ctx, st->codecpar);
    if (err < 0) fail("could not set up the decoder", err);
    dec.ctx->pkt_timebase = st->time_base;
    err = avcodec_open2(dec.ctx, codec, nullptr);
    if (err < 0) fail("could not open the decoder", err);

    std::string out;
    Resampler rs(out, sample_rate, max_bytes);
    Packet pkt;
    Frame frame;
    if (!pkt.p || !frame.p) raise(PyKind::MemoryError, "out of memory");
    for (;;) {
        err = av_read_frame(in.ctx, pkt.p);
        if (err == AVERROR_EOF) break;
        if (err < 0) fail("could not read the file", err);
        if (pkt.p->stream_index == index) {
            err = avcodec_send_packet(dec.ctx, pkt.p);
            av_packet_unref(pkt.p);
            // EAGAIN from sending is let through, and receive_all then takes whatever frames are
            // ready.
            if (err < 0 && err != AVERROR(EAGAIN)) fail("could not decode the audio", err);
            receive_all(dec.ctx, frame.p, rs);
        } else {
            av_packet_unref(pkt.p);
        }
    }
    err = avcodec_send_packet(dec.ctx, nullptr);  // drain the decoder
    // AVERROR_EOF here means the decoder was already draining, which is not an error.
    if (err < 0 && err != AVERROR_EOF) fail("could not decode the audio", err);
    receive_all(dec.ctx, frame.p, rs);
    // The resampler is flushed after the decoder's last frames, so its delay comes out at the end
    // of the samples.
    rs.flush();
    return out;
}

MonoResampler::MonoResampler(int in_rate, int out_rate) : in_rate_(in_rate), out_rate_(out_rate) {
    if (in_rate <= 0 || out_rate <= 0) raise(PyKind::ValueError, "the sample rates must be positive");
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    int err = swr_alloc_set_opts2(&swr_, &mono, AV_SAMPLE_FMT_S16, out_rate, &mono, AV_SAMPLE_FMT_S16, in_rate, 0,
                                  nullptr);
    if (err < 0) fail("could not set up the resampler", err);
    err = swr_init(swr_);
    // A constructor that throws runs no destructor, so the context is freed here.
    if (err < 0) {
        swr_free(&swr_);
        fail("could not set up the resampler", err);
    }
}

MonoResampler::~MonoResampler() { swr_free(&swr_); }

namespace {

// One call of the resampler on `n` input samples (none: a flush step),
// appending what comes out to `out`; returns how many samples came out.
int convert_into(SwrContext* swr, std::string& out, const uint8_t* in, int n) {
    int cap = swr_get_out_samples(swr, n);
    if (cap < 0) fail("resampling failed", cap);
    if (cap == 0 && in == nullptr) return 0;
    cap += 16;  // headroom: the bound is an estimate
    size_t old = out.size();
    out.resize(old + static_cast<size_t>(cap) * 2);
    auto* dst = reinterpret_cast<uint8_t*>(out.data() + old);
    // The single plane of mono input; a null input array asks swr_convert for a flush step.
    const uint8_t* src[1] = {in};
    int got = swr_convert(swr, &dst, cap, in ? src : nullptr, n);
    if (got < 0) {
        out.resize(old);
        fail("resampling failed", got);
    }
    out.resize(old + static_cast<size_t>(got) * 2);
    return got;
}

}  // namespace

std::string MonoResampler::feed(const char* data, size_t n) {
    if (flushed_) raise(PyKind::ValueError, "the resampler was flushed");
    if (n % 2 != 0) raise(PyKind::ValueError, "16-bit samples come in whole pairs of bytes");
    std::string out;
    out.reserve(static_cast<size_t>(static_cast<double>(n) * out_rate_ / in_rate_) + 64);
    // In pieces whose sample count an int holds.
    constexpr size_t kPiece = size_t{1} << 20;
    size_t samples = n / 2;
    auto* p = reinterpret_cast<const uint8_t*>(data);
    while (samples > 0) {
        // Example: 5000000 bytes are 2500000 samples, converted in pieces of 1048576, 1048576 and
        // 402848.
        size_t k = samples < kPiece ? samples : kPiece;
        out_samples_ += static_cast<unsigned>(convert_into(swr_, out, p, static_cast<int>(k)));
        in_samples_ += k;
        p += k * 2;
        samples -= k;
    }
    return out;
}

std::string MonoResampler::flush() {
    // flushed_ is set before draining, so a second flush returns nothing.
    if (flushed_) return std::string();
    flushed_ = true;
    std::string out;
    while (convert_into(swr_, out, nullptr, 0) > 0) {
    }
    // The product is taken in 128 bits, so a long input times the output rate cannot overflow
    // before the rounded-up division.
    unsigned __int128 scaled = static_cast<unsigned __int128>(in_samples_) * static_cast<unsigned>(out_rate_);
    auto want = static_cast<unsigned long long>((scaled + static_cast<unsigned>(in_rate_) - 1) / static_cast<unsigned>(in_rate_));
    unsigned long long have = out_samples_ + out.size() / 2;
    // Example: 44100 samples resampled from 44100 to 16000 Hz should give exactly 16000. If 15990
    // have come out so far, 10 silent samples are added; if 16003, the last 3 are cut, never more
    // than flush itself produced.
    if (have < want) {
        out.append(static_cast<size_t>(want - have) * 2, '\0');
    } else if (have > want) {
        size_t cut = static_cast<size_t>(std::min<unsigned long long>(have - want, out.size() / 2));
        out.resize(out.size() - cut * 2);
    }
    out_samples_ += out.size() / 2;
    return out;
}

}  // namespace tv::open::ffdecode
