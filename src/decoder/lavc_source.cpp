// AAC (in MP4/M4A or bare ADTS frames) and ALAC (in M4A) through libavformat and
// libavcodec.
//
// libavformat reads the file once at open, through our own file reads, for its packets'
// places and times; after that the file is read by offset and the packets handed to
// libavcodec as they are. The decode from the start is defined as fixed blocks of
// packets, each decoded by a fresh decoder that first decodes a few packets before the
// block (its preroll) and throws their output away. AAC's noise substitution draws from
// a generator that runs through the whole stream, which no seek can restore; blocks make
// every read give the same samples however decoding got there, and without noise
// substitution the preroll makes them the unbroken decode's, sample for sample.
#include "decoder/lavc_source.h"

#include "decoder/bass.h"
#include "decoder/decoded_source.h"

#include "decoder/lavc_library.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Packets an AAC block holds. A seek decodes from its block's start, so this is what a
// seek costs at most, against a fresh decoder for every block of a linear read. ALAC
// needs no preroll, so each of its packets is a block.
const int kAacBlockPackets = 24;
// Packets decoded before a block and thrown away. One is enough for AAC-LC's overlap
// (the window of the packet before); SBR keeps more history (its filter banks and the
// time-differential envelopes), so HE-AAC gets more. ALAC packets stand alone.
const int kAacPreroll = 2;
const int kSbrPreroll = 4;
const int kKeptBlocks = 6;
// The largest packet either codec makes: ALAC's longest frame (65,536 frames of eight
// 32-bit channels) uncompressed, with room to spare; AAC's are far smaller.
const int kMaxPacketBytes = 4 << 20;
const int64_t kMaxAlacFrame = 65536;

std::atomic<int> g_prerollForTesting{-1};

// Only called once OpenLavcSource has loaded the libraries.
const LavcCalls& Av() { return *LavcLibrary(); }

struct Packet {
  int64_t pos;     // in the file, from the cursor's base
  int size;
  int64_t start;   // on the timeline, in output frames
  int64_t frames;  // what its decode gives
};

// libavformat reads through this.
int ReadPacketBytes(void* opaque, uint8_t* buffer, int size) {
  const int64_t got = static_cast<FileCursor*>(opaque)->Read(buffer, size);
  if (got < 0) return AVERROR(EIO);
  if (got == 0) return AVERROR_EOF;
  return static_cast<int>(got);
}

// The demuxer opens nothing but the file it was handed: an MP4's references to other
// files or URLs are refused.
int RefuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// A copy libavformat frees with the context.
char* AvString(const char* text) {
  const size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(Av().av_malloc(n));
  if (copy) memcpy(copy, text, n);
  return copy;
}

int64_t SeekBytes(void* opaque, int64_t offset, int whence) {
  FileCursor* cursor = static_cast<FileCursor*>(opaque);
  if (whence & AVSEEK_SIZE) return cursor->Length();
  const int64_t at = cursor->Seek(offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(EINVAL) : at;
}

// The file's demuxer state, freed whatever way the open ends.
struct Demuxer {
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  ~Demuxer() {
    Av().avformat_close_input(&format);
    if (io) Av().av_freep(&io->buffer);
    Av().avio_context_free(&io);
  }
};

// iTunes' gapless tag: " 00000000 PRIMING PADDING COUNT ...", hexadecimal.
bool ParseItunSmpb(const AVDictionary* metadata, int64_t* priming, int64_t* count) {
  const AVDictionaryEntry* entry = Av().av_dict_get(metadata, "iTunSMPB", nullptr, 0);
  if (!entry) return false;
  unsigned long long zero, first, padding, total;
  if (sscanf(entry->value, " %llx %llx %llx %llx", &zero, &first, &padding, &total) != 4) return false;
  // A count beyond any real file's is damage, and would overflow the timeline's sums.
  if (total == 0 || total > (1ull << 40) || first > (1u << 20)) return false;
  *priming = static_cast<int64_t>(first);
  *count = static_cast<int64_t>(total);
  return true;
}

// What the decoders of a file share, read-only once the open is done: the codec's
// parameters and the packets' places.
struct LavcTable {
  AVCodecParameters* parameters = nullptr;
  std::vector<Packet> packets;
  ~LavcTable() { Av().avcodec_parameters_free(&parameters); }
};

struct LavcOpened;

class LavcSource : public DecodedSource {
 public:
  LavcSource(const SourceFile& file, int64_t start, PcmOutput output) : cursor_(&file, start), output_(output) {}
  ~LavcSource() override {
    Av().avcodec_free_context(&codec_);
    Av().av_frame_free(&frame_);
    Av().av_packet_free(&packet_);
  }

  int Open();
  // A decoder at frame 0 from what another source's open found.
  int OpenTwin(const LavcOpened& opened);
  std::shared_ptr<const SourceIndex> Share() override;

  int64_t AnnouncedFrames() override { return end_ - origin_; }
  bool EndsBeforeFile() const override { return endsBeforeFile_; }
  void LengthMeasured() override { formatEndFixed_ = true; }
  bool Seek(int64_t frame) override {
    position_ = frame;
    return true;
  }
  int64_t Read(uint8_t* out, int64_t frames) override;

 private:
  int64_t BlockOf(int64_t packet) const { return packet / blockPackets_; }
  bool DecodeBlock(int64_t block);
  // The decode of one packet by the current decoder, appended to block_ (kept) or not;
  // false when its bytes can't be read.
  bool DecodePacket(const Packet& packet, bool keep);
  bool StartDecoder();
  void Append(const AVFrame* frame, int64_t from, int64_t count);

  FileCursor cursor_;
  PcmOutput output_;
  std::shared_ptr<LavcTable> table_;
  const AVCodecParameters* parameters_ = nullptr;  // table_'s
  const AVCodec* decoder_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  const std::vector<Packet>* packets_ = nullptr;  // table_'s
  std::vector<uint8_t> bytes_;
  int sampleKind_ = AV_SAMPLE_FMT_NONE;
  bool endsBeforeFile_ = false;
  int preroll_ = 0;
  int blockPackets_ = 1;
  int64_t origin_ = 0;  // the timeline's frame where the output starts
  int64_t end_ = 0;     // and where it ends
  int64_t position_ = 0;  // output frames
  // Where a frame of another rate, channel count or sample format starts on the timeline:
  // the audio ends there, as bare frames' does at such a change.
  int64_t formatEnd_ = INT64_MAX;
  // Set once the length is measured: a change found later, in a stretch the measure
  // didn't decode, can't move the end the stream was opened with, and stays silence.
  bool formatEndFixed_ = false;

  // The last blocks decoded: slices placed at random overlap, and the next one often
  // starts in a block the last one decoded.
  struct Block {
    int64_t index = -1;
    int64_t start = 0;             // its first frame on the timeline
    std::vector<uint8_t> bytes;  // interleaved frames of the output
    uint64_t used = 0;
  };
  Block blocks_[kKeptBlocks];
  uint64_t uses_ = 0;
  std::vector<uint8_t> block_;  // the block being decoded
};

int LavcSource::Open() {
  Demuxer demuxer;
  const int kBufferBytes = 32768;
  uint8_t* buffer = static_cast<uint8_t*>(Av().av_malloc(kBufferBytes));
  if (!buffer) return BASS_ERROR_MEM;
  demuxer.io = Av().avio_alloc_context(buffer, kBufferBytes, 0, &cursor_, ReadPacketBytes, nullptr, SeekBytes);
  if (!demuxer.io) {
    Av().av_free(buffer);
    return BASS_ERROR_MEM;
  }
  demuxer.format = Av().avformat_alloc_context();
  if (!demuxer.format) return BASS_ERROR_MEM;
  demuxer.format->pb = demuxer.io;
  demuxer.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Never the demuxer's guess of packet times from the bitrate: the packets are counted.
  demuxer.format->max_analyze_duration = 0;
  // Only the demuxers of what the sniffing let through, and no other file opened.
  demuxer.format->format_whitelist = AvString("mov,mp4,m4a,3gp,3g2,mj2,aac");
  demuxer.format->protocol_whitelist = AvString("none");
  if (!demuxer.format->format_whitelist || !demuxer.format->protocol_whitelist) return BASS_ERROR_MEM;
  demuxer.format->io_open = RefuseOpen;
  if (Av().avformat_open_input(&demuxer.format, nullptr, nullptr, nullptr) < 0) return BASS_ERROR_FILEFORM;
  const bool mp4 = strncmp(demuxer.format->iformat->name, "mov,", 4) == 0;
  if (!mp4 && strcmp(demuxer.format->iformat->name, "aac") != 0) return BASS_ERROR_FILEFORM;
  int index = -1;
  for (unsigned i = 0; i < demuxer.format->nb_streams && index < 0; ++i) {
    const AVCodecParameters* p = demuxer.format->streams[i]->codecpar;
    if (p->codec_type == AVMEDIA_TYPE_AUDIO && (p->codec_id == AV_CODEC_ID_AAC || p->codec_id == AV_CODEC_ID_ALAC))
      index = static_cast<int>(i);
  }
  if (index < 0) return mp4 ? BASS_ERROR_MP4 : BASS_ERROR_FILEFORM;
  const AVStream* stream = demuxer.format->streams[index];
  for (unsigned i = 0; i < demuxer.format->nb_streams; ++i)
    if (static_cast<int>(i) != index) demuxer.format->streams[i]->discard = AVDISCARD_ALL;
  table_ = std::make_shared<LavcTable>();
  table_->parameters = Av().avcodec_parameters_alloc();
  parameters_ = table_->parameters;
  packets_ = &table_->packets;
  std::vector<Packet>& packets = table_->packets;
  frame_ = Av().av_frame_alloc();
  packet_ = Av().av_packet_alloc();
  if (!table_->parameters || !frame_ || !packet_) return BASS_ERROR_MEM;
  if (Av().avcodec_parameters_copy(table_->parameters, stream->codecpar) < 0) return BASS_ERROR_MEM;
  decoder_ = Av().avcodec_find_decoder(parameters_->codec_id);
  if (!decoder_) return BASS_ERROR_UNKNOWN;
  const bool alac = parameters_->codec_id == AV_CODEC_ID_ALAC;

  // The packets, with their times as the container states them.
  struct Timed {
    int64_t pos, pts, duration;
    int size;
  };
  std::vector<Timed> timed;
  int64_t skip = 0;
  // Bare frames repeat their profile, rate and channels in every header; ADTS files joined
  // with cat may change them, and the audio then ends at the change.
  int adtsStream = -1;
  for (;;) {
    const int got = Av().av_read_frame(demuxer.format, packet_);
    if (got == AVERROR(ENOMEM)) return BASS_ERROR_MEM;
    if (got < 0) break;
    if (packet_->stream_index == index && packet_->size > 0 && packet_->pos >= 0) {
      if (packet_->size > kMaxPacketBytes) {
        Av().av_packet_unref(packet_);
        return BASS_ERROR_FILEFORM;
      }
      if (!mp4 && packet_->size >= 7) {
        const uint8_t* h = packet_->data;
        const int stream = ((h[2] >> 2) & 0x3F) << 3 | (h[2] & 1) << 2 | h[3] >> 6;
        if (adtsStream >= 0 && stream != adtsStream) {
          endsBeforeFile_ = true;
          Av().av_packet_unref(packet_);
          break;
        }
        adtsStream = stream;
      }
      if (timed.empty()) {
        size_t sideBytes = 0;
        const uint8_t* side = Av().av_packet_get_side_data(packet_, AV_PKT_DATA_SKIP_SAMPLES, &sideBytes);
        if (side && sideBytes >= 4)
          skip = side[0] | (side[1] << 8) | (side[2] << 16) | (int64_t{side[3]} << 24);
      }
      timed.push_back({packet_->pos, packet_->pts, packet_->duration, packet_->size});
    }
    Av().av_packet_unref(packet_);
  }
  if (timed.empty()) return BASS_ERROR_NOAUDIO;

  // The output's format comes from the first packet's decode.
  if (!StartDecoder()) return BASS_ERROR_FILEFORM;
  int rate = 0, channels = 0, decodedFrames = 0;
  for (size_t i = 0; i < timed.size() && i < 8 && rate == 0; ++i) {
    bytes_.resize(static_cast<size_t>(timed[i].size) + AV_INPUT_BUFFER_PADDING_SIZE);
    if (cursor_.file->ReadAt(cursor_.base + timed[i].pos, bytes_.data(), timed[i].size) != timed[i].size) break;
    Av().av_packet_unref(packet_);
    packet_->data = bytes_.data();
    packet_->size = timed[i].size;
    if (Av().avcodec_send_packet(codec_, packet_) < 0) continue;
    if (Av().avcodec_receive_frame(codec_, frame_) == 0) {
      rate = frame_->sample_rate;
      channels = frame_->ch_layout.nb_channels;
      decodedFrames = frame_->nb_samples;
      Av().av_frame_unref(frame_);
    }
  }
  Av().av_packet_unref(packet_);
  if (rate <= 0 || channels <= 0) return BASS_ERROR_FILEFORM;
  const AVSampleFormat kind = codec_->sample_fmt;
  sampleKind_ = kind;
  if (alac ? kind != AV_SAMPLE_FMT_S16P && kind != AV_SAMPLE_FMT_S32P : kind != AV_SAMPLE_FMT_FLTP)
    return BASS_ERROR_FILEFORM;

  // Each packet's place on the timeline in output frames; the container's time base may
  // count the core rate of HE-AAC, half the output's.
  const AVRational outBase = {1, rate};
  // What one packet decodes to: ALAC states its frame length in its cookie; an AAC frame
  // is of one length all through (1,024, 960 or 480 at the core rate, twice that with
  // SBR), which the first decode gave. No packet may claim more: the container's durations
  // would be silence the file doesn't hold, and sizes of allocations.
  int64_t typical = decodedFrames;
  if (alac) {
    const uint8_t* cookie = parameters_->extradata;
    if (!cookie || parameters_->extradata_size < 16) return BASS_ERROR_FILEFORM;
    typical = int64_t{cookie[12]} << 24 | cookie[13] << 16 | cookie[14] << 8 | cookie[15];
  }
  if (typical <= 0 || typical > kMaxAlacFrame) return BASS_ERROR_FILEFORM;
  int64_t at = timed[0].pts == AV_NOPTS_VALUE ? 0 : Av().av_rescale_q(timed[0].pts, stream->time_base, outBase);
  packets.reserve(timed.size());
  for (const Timed& t : timed) {
    // A file cut short keeps its whole packets.
    if (t.pos + t.size > cursor_.Length()) break;
    int64_t frames = t.duration > 0 ? Av().av_rescale_q(t.duration, stream->time_base, outBase) : typical;
    // A timescale that isn't the rate may round a frame's length up by one.
    if (frames > typical + 1) return BASS_ERROR_FILEFORM;
    frames = std::min(frames, typical);
    if (frames <= 0) frames = typical;
    packets.push_back({t.pos, t.size, at, frames});
    at += frames;
  }
  if (packets.empty()) return BASS_ERROR_NOAUDIO;
  const int64_t first = packets.front().start;
  const int64_t last = packets.back().start + packets.back().frames;

  // Where the audio starts and ends. MP4 states its encoder delay in an edit list (the
  // first packet's time is then before 0, and libavformat says how much to skip) or in
  // iTunes' gapless tag, and its length in the edit list or the tag. Bare ADTS frames
  // state neither: every frame's decode is kept.
  origin_ = first;
  end_ = last;
  if (mp4) {
    int64_t priming = 0, count = 0;
    if (ParseItunSmpb(stream->metadata, &priming, &count) ||
        ParseItunSmpb(demuxer.format->metadata, &priming, &count)) {
      origin_ = std::max<int64_t>(first, 0) + priming;
      end_ = origin_ + count;
    } else {
      origin_ = std::max<int64_t>(0, first + skip);
      if (stream->duration > 0) {
        const int64_t from = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
        end_ = Av().av_rescale_q(from + stream->duration, stream->time_base, outBase);
      }
    }
    origin_ = std::clamp(origin_, first, last);
    end_ = std::clamp(end_, origin_, last);
  }

  format_.rate = rate;
  format_.channels = channels;
  format_.isFloat = output_ == PcmOutput::Float;
  format_.bytesPerSample = format_.isFloat ? 4 : 2;
  // Lossy AAC holds no samples of its own; ALAC's width, rounded up to a whole byte's.
  if (alac) {
    const int bits = parameters_->bits_per_raw_sample > 0 ? parameters_->bits_per_raw_sample
                     : kind == AV_SAMPLE_FMT_S16P ? 16 : 24;
    format_.sourceBits = bits <= 16 ? 16 : bits <= 24 ? 24 : 32;
  }
  format_.ctype = alac ? BASS_CTYPE_STREAM_ALAC : BASS_CTYPE_STREAM_AAC;
  const int testing = g_prerollForTesting.load();
  const bool sbr = rate > parameters_->sample_rate && parameters_->sample_rate > 0;
  preroll_ = alac ? 0 : testing >= 0 ? testing : sbr ? kSbrPreroll : kAacPreroll;
  blockPackets_ = alac ? 1 : kAacBlockPackets;
  return BASS_OK;
}

bool LavcSource::StartDecoder() {
  Av().avcodec_free_context(&codec_);
  codec_ = Av().avcodec_alloc_context3(decoder_);
  if (!codec_ || Av().avcodec_parameters_to_context(codec_, parameters_) < 0) return false;
  // One thread: a stream is used by one thread at a time, and several streams may be open.
  codec_->thread_count = 1;
  return Av().avcodec_open2(codec_, decoder_, nullptr) == 0;
}

void LavcSource::Append(const AVFrame* frame, int64_t from, int64_t count) {
  const int channels = format_.channels;
  const size_t at = block_.size();
  block_.resize(at + static_cast<size_t>(count * format_.FrameBytes()));
  uint8_t* out = block_.data() + at;
  const int step = format_.FrameBytes();
  for (int c = 0; c < channels; ++c) {
    uint8_t* to = out + c * format_.bytesPerSample;
    if (format_.isFloat) {
      // AAC's floats as libavcodec gives them; ALAC's integers over 2^(bits - 1), which
      // for the 32-bit form holding a narrower sample in its top bits is 2^31.
      for (int64_t i = 0; i < count; ++i, to += step) {
        float value;
        if (frame->format == AV_SAMPLE_FMT_FLTP) {
          value = reinterpret_cast<const float*>(frame->extended_data[c])[from + i];
        } else if (frame->format == AV_SAMPLE_FMT_S32P) {
          value = static_cast<float>(reinterpret_cast<const int32_t*>(frame->extended_data[c])[from + i] * FloatScale(32));
        } else {
          value = static_cast<float>(reinterpret_cast<const int16_t*>(frame->extended_data[c])[from + i] * FloatScale(16));
        }
        PutFloatSample(to, value);
      }
      continue;
    }
    for (int64_t i = 0; i < count; ++i, to += step) {
      int16_t value;
      if (frame->format == AV_SAMPLE_FMT_FLTP) {
        value = SampleFromFloat(reinterpret_cast<const float*>(frame->extended_data[c])[from + i]);
      } else if (frame->format == AV_SAMPLE_FMT_S32P) {
        // Wider than 16 bits: the low bits dropped, as for FLAC.
        value = static_cast<int16_t>(reinterpret_cast<const int32_t*>(frame->extended_data[c])[from + i] >> 16);
      } else {
        value = reinterpret_cast<const int16_t*>(frame->extended_data[c])[from + i];
      }
      to[0] = static_cast<uint8_t>(value);
      to[1] = static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8);
    }
  }
}

bool LavcSource::DecodePacket(const Packet& packet, bool keep) {
  const size_t before = block_.size();
  bytes_.resize(static_cast<size_t>(packet.size) + AV_INPUT_BUFFER_PADDING_SIZE);
  memset(bytes_.data() + packet.size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  // A file that can't be read (cut short since the open, a failing disk) fails the read:
  // its packets are not silence.
  if (cursor_.file->ReadAt(cursor_.base + packet.pos, bytes_.data(), packet.size) != packet.size) return false;
  Av().av_packet_unref(packet_);
  packet_->data = bytes_.data();
  packet_->size = packet.size;
  const int sent = Av().avcodec_send_packet(codec_, packet_);
  packet_->data = nullptr;
  packet_->size = 0;
  // These decoders give one frame per packet, and keep nothing for later.
  int64_t got = 0;
  while (sent >= 0 && Av().avcodec_receive_frame(codec_, frame_) == 0) {
    const bool sameFormat = frame_->sample_rate == format_.rate && frame_->ch_layout.nb_channels == format_.channels &&
                            frame_->format == sampleKind_;
    if (keep && !sameFormat && !formatEndFixed_) {
      Av().av_frame_unref(frame_);
      formatEnd_ = std::min(formatEnd_, packet.start);
      endsBeforeFile_ = true;
      block_.resize(before);
      return true;
    }
    const int64_t take = std::min<int64_t>(frame_->nb_samples, packet.frames - got);
    if (keep && sameFormat && take > 0) Append(frame_, 0, take);
    got += frame_->nb_samples;
    Av().av_frame_unref(frame_);
  }
  // A packet the decoder refuses, or that gives less than the container says it holds,
  // keeps its place as silence: the container's times say where everything after it
  // goes, and moving it would change the length the open measured.
  if (keep) block_.resize(before + static_cast<size_t>(packet.frames * format_.FrameBytes()), 0);
  return true;
}

bool LavcSource::DecodeBlock(int64_t block) {
  block_.clear();
  const int64_t from = block * blockPackets_;
  const int64_t to = std::min<int64_t>(from + blockPackets_, static_cast<int64_t>(packets_->size()));
  if (from >= to || !StartDecoder()) return false;
  for (int64_t p = std::max<int64_t>(0, from - preroll_); p < from; ++p)
    if (!DecodePacket((*packets_)[p], false)) return false;
  for (int64_t p = from; p < to && (*packets_)[p].start < formatEnd_; ++p)
    if (!DecodePacket((*packets_)[p], true)) return false;
  return true;
}

int64_t LavcSource::Read(uint8_t* out, int64_t frames) {
  const int64_t t = origin_ + position_;
  if (t >= std::min(end_, formatEnd_) || frames <= 0) return 0;
  // The packet holding t: the last that starts at or before it.
  const auto after = std::upper_bound(packets_->begin(), packets_->end(), t,
                                      [](int64_t v, const Packet& p) { return v < p.start; });
  if (after == packets_->begin()) return -1;
  const int64_t index = BlockOf((after - packets_->begin()) - 1);
  Block* block = &blocks_[0];
  for (Block& kept : blocks_) {
    if (kept.index == index) {
      block = &kept;
      break;
    }
    if (kept.used < block->used) block = &kept;
  }
  if (block->index != index) {
    block->index = -1;
    if (!DecodeBlock(index)) return -1;
    block->index = index;
    block->start = (*packets_)[static_cast<size_t>(index * blockPackets_)].start;
    block->bytes.swap(block_);
  }
  block->used = ++uses_;
  const int64_t inBlock = t - block->start;
  const int64_t available = static_cast<int64_t>(block->bytes.size()) / format_.FrameBytes() - inBlock;
  if (available <= 0) return -1;
  if (t >= formatEnd_) return 0;
  const int64_t n = std::min({frames, available, std::min(end_, formatEnd_) - t});
  memcpy(out, block->bytes.data() + inBlock * format_.FrameBytes(), static_cast<size_t>(n * format_.FrameBytes()));
  position_ += n;
  return n;
}

// What the open found, for further decoders of the file: nothing is demuxed again.
struct LavcOpened : SourceIndex {
  const SourceFile* file = nullptr;
  int64_t base = 0;
  std::shared_ptr<LavcTable> table;
  const AVCodec* decoder = nullptr;
  PcmFormat format;
  int sampleKind = AV_SAMPLE_FMT_NONE;
  bool endsBeforeFile = false;
  int preroll = 0;
  int blockPackets = 1;
  int64_t origin = 0;
  int64_t end = 0;
  int64_t formatEnd = INT64_MAX;

  std::unique_ptr<DecodedSource> NewDecoder(int* error) const override {
    auto source = std::make_unique<LavcSource>(*file, base, format.isFloat ? PcmOutput::Float : PcmOutput::Integer);
    *error = source->OpenTwin(*this);
    if (*error != BASS_OK) return nullptr;
    return source;
  }
};

int LavcSource::OpenTwin(const LavcOpened& opened) {
  frame_ = Av().av_frame_alloc();
  packet_ = Av().av_packet_alloc();
  if (!frame_ || !packet_) return BASS_ERROR_MEM;
  table_ = opened.table;
  parameters_ = table_->parameters;
  packets_ = &table_->packets;
  decoder_ = opened.decoder;
  format_ = opened.format;
  sampleKind_ = opened.sampleKind;
  endsBeforeFile_ = opened.endsBeforeFile;
  preroll_ = opened.preroll;
  blockPackets_ = opened.blockPackets;
  origin_ = opened.origin;
  end_ = opened.end;
  formatEnd_ = opened.formatEnd;
  formatEndFixed_ = true;
  return BASS_OK;
}

std::shared_ptr<const SourceIndex> LavcSource::Share() {
  auto opened = std::make_shared<LavcOpened>();
  opened->file = cursor_.file;
  opened->base = cursor_.base;
  opened->table = table_;
  opened->decoder = decoder_;
  opened->format = format_;
  opened->sampleKind = sampleKind_;
  opened->endsBeforeFile = endsBeforeFile_;
  opened->preroll = preroll_;
  opened->blockPackets = blockPackets_;
  opened->origin = origin_;
  opened->end = end_;
  opened->formatEnd = formatEnd_;
  return opened;
}

}  // namespace

std::unique_ptr<DecodedSource> OpenLavcSource(const SourceFile& file, int64_t start, PcmOutput output, int* error) {
  if (!LavcLibrary()) {
    *error = BASS_ERROR_UNKNOWN;
    return nullptr;
  }
  auto source = std::make_unique<LavcSource>(file, start, output);
  const int code = source->Open();
  if (code != BASS_OK) {
    *error = code;
    return nullptr;
  }
  return source;
}

void SetLavcPrerollForTesting(int packets) { g_prerollForTesting = packets; }
