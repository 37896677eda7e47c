// Ogg Vorbis, decoded by libvorbisfile, whose ov_pcm_seek is sample-exact in streams
// whose sample positions start at 0.
//
// In a stream cut from a longer one they start further on, and there ov_pcm_seek now
// and then stops short of its target, at a page boundary. Such a stream is shown to
// vorbisfile with its positions moved back to start at 0. Where that can't be done, it
// seeks by decoding forward (from the start, when going back): slow, but exact.
//
// Decoding ends at the first gap in the data (a damaged page): past one, a decode from
// the start and a seek, which goes by the pages' sample positions, no longer agree on
// where a sample is. Where pages are missing, vorbisfile is shown the file only up to the
// hole: its seeks look at the pages past it too, and decode across it, and so land where
// a decode from the start never comes.
//
// vorbisfile's seek into the first page of a stream can hand libogg a page it read before
// it last refilled its buffer: bytes that are no longer that page, which libogg then reads
// and writes past. Only a file whose pages don't simply follow one another leads it there,
// so such a file is never seeked in: every decode from the start is a fresh open, and a
// seek decodes forward from one.
#include "decoder/bass.h"
#include "decoder/decoded_source.h"
#include "decoder/ogg_pages.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

struct VorbisInput {
  FileCursor cursor;
  std::shared_ptr<const GranuleShift> shift = std::make_shared<const GranuleShift>();
  int64_t length = 0;  // of the file as vorbisfile sees it, from the cursor's base
};

size_t ReadCallback(void* buffer, size_t size, size_t count, void* handle) {
  VorbisInput* input = static_cast<VorbisInput*>(handle);
  const int64_t at = input->cursor.base + input->cursor.position;
  const int64_t wanted = std::min(static_cast<int64_t>(size * count), input->length - input->cursor.position);
  const int64_t n = input->cursor.Read(buffer, wanted);
  if (n < 0) {
    errno = EIO;  // vorbisfile tells a read error from the end by errno
    return 0;
  }
  input->shift->Apply(at, static_cast<uint8_t*>(buffer), n);
  errno = 0;
  return static_cast<size_t>(n) / size;
}

int SeekCallback(void* handle, ogg_int64_t offset, int whence) {
  VorbisInput* input = static_cast<VorbisInput*>(handle);
  if (whence == SEEK_END) {
    offset += input->length;
    whence = SEEK_SET;
  }
  return input->cursor.Seek(offset, whence) < 0 ? -1 : 0;
}

long TellCallback(void* handle) {
  return static_cast<long>(static_cast<VorbisInput*>(handle)->cursor.position);
}

// libvorbis takes some broken setup headers (a residue whose partition book has no
// dimension) and then divides by zero while decoding. Such a fault comes back here as a
// failed call, and the decoder is never used again, so a crafted file ends in an error
// and not in a crash. Streams decode on several threads at once, so the handler stays
// installed and each thread has its own way back; a fault on a thread that is in no
// guarded call goes on to where it would have gone without the guard.
thread_local sigjmp_buf t_faultJump;
thread_local volatile sig_atomic_t t_guarded = 0;
struct sigaction g_beforeGuard;  // SIGFPE's action when the guard was installed

void OnDecoderFault(int number, siginfo_t* info, void* context) {
  if (t_guarded) {
    t_guarded = 0;
    siglongjmp(t_faultJump, 1);
  }
  if (g_beforeGuard.sa_flags & SA_SIGINFO) {
    g_beforeGuard.sa_sigaction(number, info, context);
    return;
  }
  if (g_beforeGuard.sa_handler != SIG_DFL && g_beforeGuard.sa_handler != SIG_IGN) {
    g_beforeGuard.sa_handler(number);
    return;
  }
  const bool sent = info->si_code <= 0;  // by kill or raise, not by an instruction
  if (sent && g_beforeGuard.sa_handler == SIG_IGN) return;
  // The default action: a fault recurs when this returns, a sent signal is raised again,
  // and either ends the process as it would have unguarded.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGFPE, &fallback, nullptr);
  if (sent) raise(SIGFPE);
}

void InstallFaultGuard() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction guard = {};
    guard.sa_sigaction = OnDecoderFault;
    guard.sa_flags = SA_SIGINFO;
    sigemptyset(&guard.sa_mask);
    // Read first, so that a fault the moment the guard is in finds the action before it.
    sigaction(SIGFPE, nullptr, &g_beforeGuard);
    sigaction(SIGFPE, &guard, nullptr);
  });
}

template <typename Call>
bool CallGuarded(Call call) {
  InstallFaultGuard();
  if (sigsetjmp(t_faultJump, 1) != 0) return false;
  t_guarded = 1;
  call();
  t_guarded = 0;
  return true;
}

// What the open of a Vorbis file found: the pages' scan, and what vorbisfile's seeking
// in it may be trusted with. vorbisfile keeps what it reads at open in a state of its
// own, which can't be handed over, so each decoder opens it afresh.
struct VorbisOpened : SourceIndex {
  const SourceFile* file = nullptr;
  int64_t base = 0;
  int64_t length = 0;
  std::shared_ptr<const GranuleShift> shift;
  bool tangled = false;
  int64_t announced = -1;
  bool pcmSeekWorks = true;
  int64_t pcmTotal = 0;
  int64_t endAt = -1;
  int64_t endWith = 0;
  bool endAtDamage = false;
  bool cutAtHole = false;
  PcmFormat format;

  std::unique_ptr<DecodedSource> NewDecoder(int* error) const override;
};

class VorbisSource : public DecodedSource {
 public:
  VorbisSource(const SourceFile& file, int64_t start, PcmOutput output) : output_(output) {
    input_.cursor = FileCursor(&file, start);
  }
  ~VorbisSource() override { Close(); }

  int Open();
  // A decoder at frame 0 from what another source's open found.
  int OpenTwin(const VorbisOpened& opened);
  int64_t AnnouncedFrames() override { return announced_; }
  bool EndsAtDamage() const override { return endAtDamage_; }
  bool Seek(int64_t frame) override;
  int64_t Read(uint8_t* out, int64_t frames) override;
  std::shared_ptr<const SourceIndex> Share() override;

 private:
  int OpenVorbisFile();
  void Close();
  bool DecodeForwardTo(int64_t frame);
  bool Restart();
  int64_t Stop(int64_t with, bool atDamage = false);
  void ToWavOrder(uint8_t* pcm, int64_t frames) const;
  long ReadFloat(uint8_t* out, int frames, int* link);

  const PcmOutput output_;
  VorbisInput input_;
  OggVorbis_File file_;
  bool open_ = false;
  int64_t announced_ = -1;
  bool pcmSeekWorks_ = true;
  bool tangled_ = false;  // the pages don't simply follow one another: see the top
  int64_t pcmTotal_ = 0;  // vorbisfile's own length, the end of where ov_pcm_seek goes
  bool faulted_ = false;  // libvorbis faulted: its state is unknown, so it is not called again
  int64_t position_ = 0;  // the frame the next Read gives
  // vorbisfile reads on past a hole or a failed packet, but a decode from the start stops
  // there, so every Read gives the same again (0 or -1) until a seek restarts the decoder.
  bool stopped_ = false;
  int64_t stoppedWith_ = 0;
  // The earliest frame a decode stopped at, and with what. Every later decode stops there
  // too: libvorbis, once it failed to set up a link, takes the setup half built the next
  // time and decodes on.
  int64_t endAt_ = -1;
  int64_t endWith_ = 0;
  bool endAtDamage_ = false;  // the decode ends at a hole with sound pages past it
  bool cutAtHole_ = false;    // vorbisfile is shown the file only up to a hole
  std::vector<uint8_t> scratch_;
};

int VorbisSource::OpenVorbisFile() {
  const ov_callbacks callbacks = {ReadCallback, SeekCallback, nullptr, TellCallback};
  input_.cursor.position = 0;
  position_ = 0;
  stopped_ = false;
  // On failure vorbisfile has already released what it allocated.
  const int result = ov_open_callbacks(&input_, &file_, nullptr, 0, callbacks);
  if (result == OV_EREAD) return BASS_ERROR_FILEOPEN;
  if (result == OV_ENOTVORBIS) return BASS_ERROR_FORMAT;
  if (result != 0) return BASS_ERROR_FILEFORM;
  open_ = true;
  return ov_seekable(&file_) ? BASS_OK : BASS_ERROR_FILEFORM;
}

void VorbisSource::Close() {
  if (open_) ov_clear(&file_);
  open_ = false;
}

int VorbisSource::Open() {
  // vorbisfile sees a file with a hole as one cut short there.
  const OggLayout layout = ScanOggPages(*input_.cursor.file, input_.cursor.base);
  input_.length = layout.holeAt >= 0 ? layout.holeAt - input_.cursor.base : input_.cursor.Length();
  cutAtHole_ = layout.holeAt >= 0;
  tangled_ = layout.tangled;
  int error = OpenVorbisFile();
  if (error != BASS_OK) return error;
  // Chained streams decode as one only when every link has the first one's format.
  const vorbis_info* first = ov_info(&file_, 0);
  // The rate is a long in the header; ours is an int.
  if (!first || first->channels < 1 || first->rate <= 0 || first->rate > 0x7FFFFFFF) return BASS_ERROR_FILEFORM;
  for (long link = 1; link < ov_streams(&file_); ++link) {
    const vorbis_info* info = ov_info(&file_, static_cast<int>(link));
    if (!info || info->channels != first->channels || info->rate != first->rate)
      return BASS_ERROR_FORMAT;
  }
  format_.rate = static_cast<int>(first->rate);
  format_.channels = first->channels;
  format_.isFloat = output_ == PcmOutput::Float;
  format_.bytesPerSample = format_.isFloat ? 4 : 2;
  format_.ctype = BASS_CTYPE_STREAM_VORBIS;

  // A link's last sample position is its length when its positions start at 0.
  const int64_t total = ov_pcm_total(&file_, -1);
  const long links = ov_streams(&file_);
  pcmSeekWorks_ = true;
  for (long link = 0; link < links; ++link) {
    const uint32_t serial = static_cast<uint32_t>(ov_serialnumber(&file_, static_cast<int>(link)));
    if (layout.LastGranuleOf(serial) != ov_pcm_total(&file_, static_cast<int>(link)))
      pcmSeekWorks_ = false;
  }
  const uint32_t serial = static_cast<uint32_t>(ov_serialnumber(&file_, 0));
  const int64_t last = layout.LastGranuleOf(serial);
  std::shared_ptr<GranuleShift> shift;
  if (tangled_) {
    pcmSeekWorks_ = false;
  } else if (!pcmSeekWorks_ && links == 1 && last > total &&
             (shift = std::make_shared<GranuleShift>())->Build(*input_.cursor.file, input_.cursor.base, serial,
                                                              last - total)) {
    input_.shift = shift;
    Close();
    if ((error = OpenVorbisFile()) != BASS_OK) return error;
    pcmSeekWorks_ = ov_pcm_total(&file_, -1) == total;
  }
  pcmTotal_ = ov_pcm_total(&file_, -1);
  // With a gap inside, the length can only be had by decoding up to it.
  announced_ = layout.gap ? -1 : total;
  if (tangled_) return BASS_OK;  // just opened: at the start
  // In a damaged file, a decode straight after opening can differ from one after a seek to
  // the start; every decode from the start begins with that seek, the first one too.
  // vorbisfile can't seek in a stream of headers alone, whose pages place no samples.
  if (Restart()) return BASS_OK;
  return pcmTotal_ == 0 ? BASS_ERROR_NOAUDIO : BASS_ERROR_FILEFORM;
}

int VorbisSource::OpenTwin(const VorbisOpened& opened) {
  input_.length = opened.length;
  input_.shift = opened.shift;
  tangled_ = opened.tangled;
  announced_ = opened.announced;
  pcmSeekWorks_ = opened.pcmSeekWorks;
  endAt_ = opened.endAt;
  endWith_ = opened.endWith;
  endAtDamage_ = opened.endAtDamage;
  cutAtHole_ = opened.cutAtHole;
  format_ = opened.format;
  const int error = OpenVorbisFile();
  if (error != BASS_OK) return error;
  pcmTotal_ = ov_pcm_total(&file_, -1);
  // The same bytes open the same way; anything else is a file changed under us.
  if (pcmTotal_ != opened.pcmTotal) return BASS_ERROR_FILEFORM;
  if (tangled_ || Restart()) return BASS_OK;
  return BASS_ERROR_FILEFORM;
}

std::unique_ptr<DecodedSource> VorbisOpened::NewDecoder(int* error) const {
  auto source = std::make_unique<VorbisSource>(*file, base, format.isFloat ? PcmOutput::Float : PcmOutput::Integer);
  *error = source->OpenTwin(*this);
  if (*error != BASS_OK) return nullptr;
  return source;
}

// What it knows once its length is measured, learnt while measuring included: where
// pcm seeking misleads, and where decoding ends.
std::shared_ptr<const SourceIndex> VorbisSource::Share() {
  auto opened = std::make_shared<VorbisOpened>();
  opened->file = input_.cursor.file;
  opened->base = input_.cursor.base;
  opened->length = input_.length;
  opened->shift = input_.shift;
  opened->tangled = tangled_;
  opened->announced = announced_;
  opened->pcmSeekWorks = pcmSeekWorks_;
  opened->pcmTotal = pcmTotal_;
  opened->endAt = endAt_;
  opened->endWith = endWith_;
  opened->endAtDamage = endAtDamage_;
  opened->cutAtHole = cutAtHole_;
  opened->format = format_;
  return opened;
}

// Back to the start, as every decode from the start begins.
bool VorbisSource::Restart() {
  if (tangled_) {
    Close();
    // A file that opened once and now doesn't was cut or can't be read: nothing is left.
    if (OpenVorbisFile() != BASS_OK) faulted_ = true;
    return !faulted_;
  }
  int result = -1;
  if (!CallGuarded([&] { result = ov_pcm_seek(&file_, 0); })) faulted_ = true;
  if (result != 0) return false;
  position_ = 0;
  stopped_ = false;
  return true;
}

bool VorbisSource::Seek(int64_t frame) {
  if (faulted_) return false;
  // vorbisfile seeks only as far as the length it found from the pages' sample positions;
  // in a damaged file a decode goes on past it, and there the frame is reached by decoding.
  bool fromStart = frame < position_;
  if (pcmSeekWorks_ && frame <= pcmTotal_) {
    int result = -1;
    if (!CallGuarded([&] { result = ov_pcm_seek(&file_, frame); })) {
      faulted_ = true;
      return false;
    }
    if (result == 0 && ov_pcm_tell(&file_) == frame) {
      position_ = frame;
      stopped_ = false;
      return true;
    }
    // The pages' sample positions don't lead to the frame, so they aren't gone by again;
    // where the decoder is now is unknown.
    pcmSeekWorks_ = false;
    fromStart = true;
  }
  if (fromStart && !Restart()) return false;
  return DecodeForwardTo(frame);
}

bool VorbisSource::DecodeForwardTo(int64_t frame) {
  scratch_.resize(static_cast<size_t>(4096 * format_.FrameBytes()));
  while (position_ < frame) {
    if (Read(scratch_.data(), std::min<int64_t>(4096, frame - position_)) <= 0) return false;
  }
  return true;
}

// The decode ends at position_ (0: the end or a hole; -1: a failure); atDamage: at a
// hole, past which the file holds more pages.
int64_t VorbisSource::Stop(int64_t with, bool atDamage) {
  stopped_ = true;
  stoppedWith_ = with;
  if (endAt_ < 0 || position_ < endAt_) {
    endAt_ = position_;
    endWith_ = with;
    endAtDamage_ = atDamage;
  }
  // The pages' sample positions put the end elsewhere, so they aren't this decode's, and
  // ov_pcm_seek, which goes by them, lands where this decode never comes.
  if (position_ != pcmTotal_) pcmSeekWorks_ = false;
  return with;
}

int64_t VorbisSource::Read(uint8_t* out, int64_t frames) {
  if (stopped_) return stoppedWith_;
  if (frames <= 0) return 0;  // no sign of the end: nothing was asked
  if (endAt_ >= 0) {
    if (position_ >= endAt_) return Stop(endWith_);
    frames = std::min(frames, endAt_ - position_);
  }
  const int frameBytes = format_.FrameBytes();
  // ov_read takes an int length and decodes at most one packet per call anyway.
  const int64_t limit = (1 << 30) / frameBytes;
  const int wanted = static_cast<int>((frames < limit ? frames : limit) * frameBytes);
  int link = 0;
  long n = OV_EFAULT;
  // ov_read as little-endian (bigendianp 0), 16-bit, signed: our 16-bit output on any host.
  const auto read = [&] {
    n = format_.isFloat ? ReadFloat(out, wanted / frameBytes, &link)
                        : ov_read(&file_, reinterpret_cast<char*>(out), wanted, 0, 2, 1, &link);
  };
  if (faulted_ || !CallGuarded(read)) {
    faulted_ = true;
    return -1;
  }
  // The end of the file shown is a hole too when the file was cut there.
  if (n <= 0) return Stop(n == 0 || n == OV_HOLE ? 0 : -1, n == OV_HOLE || (n == 0 && cutAtHole_));
  if (!format_.isFloat) ToWavOrder(out, n / frameBytes);
  position_ += n / frameBytes;
  return n / frameBytes;
}

// ov_read_float's samples, unclipped, interleaved in WAV order: a count of bytes, or what
// ov_read_float returned when it gave nothing.
long VorbisSource::ReadFloat(uint8_t* out, int frames, int* link) {
  float** pcm = nullptr;
  const long n = ov_read_float(&file_, &pcm, frames, link);
  if (n <= 0) return n;
  const int channels = format_.channels;
  const int* from = channels >= 3 && channels <= 8 ? kWavFromVorbis[channels] : nullptr;
  for (long f = 0; f < n; ++f)
    for (int c = 0; c < channels; ++c, out += 4) PutFloatSample(out, pcm[from ? from[c] : c][f]);
  return n * format_.FrameBytes();
}

void VorbisSource::ToWavOrder(uint8_t* pcm, int64_t frames) const {
  const int channels = format_.channels;
  if (channels < 3 || channels > 8) return;
  const int* from = kWavFromVorbis[channels];
  uint8_t frame[16];
  for (int64_t f = 0; f < frames; ++f, pcm += 2 * channels) {
    memcpy(frame, pcm, 2 * channels);
    for (int c = 0; c < channels; ++c) memcpy(pcm + 2 * c, frame + 2 * from[c], 2);
  }
}

}  // namespace

std::unique_ptr<DecodedSource> OpenVorbisSource(const SourceFile& file, int64_t start, PcmOutput output,
                                                int* error) {
  auto source = std::make_unique<VorbisSource>(file, start, output);
  *error = source->Open();
  if (*error != BASS_OK) return nullptr;
  return source;
}
