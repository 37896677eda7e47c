// What an Ogg file's pages say about it. Every page carries a checksum over itself, so
// damage shows without decoding. libogg frames the pages and checks their checksums, as
// it does for vorbisfile.
#include "decoder/ogg_pages.h"

#include <ogg/ogg.h>

#include <algorithm>
#include <cstring>

namespace {

// The file's sound pages from a given offset on, in order, each with its offset. A sound
// page is whole, has a right checksum and is of Ogg's version 0; any other bytes are
// passed over, and a page is then looked for from the next byte on.
class PageReader {
 public:
  PageReader(const SourceFile& file, int64_t start) : file_(file) {
    ogg_sync_init(&sync_);
    Restart(start);
  }
  ~PageReader() { ogg_sync_clear(&sync_); }
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;

  // The next sound page and its offset; *skipped is set when bytes that are no sound page
  // came before it. False when no sound page is left. The page's bytes stay valid, and
  // may be changed, until the next call.
  bool Next(ogg_page* page, int64_t* at, bool* skipped) {
    for (;;) {
      const long n = ogg_sync_pageseek(&sync_, page);
      if (n > 0) {
        const int64_t pageAt = at_;
        at_ += n;
        if (ogg_page_version(page) == 0) {
          *at = pageAt;
          return true;
        }
        *skipped = true;
        Restart(pageAt + 1);
      } else if (n < 0) {
        *skipped = true;
        at_ -= n;
      } else if (fed_ < file_.size()) {
        const long block = 65536;
        char* buffer = ogg_sync_buffer(&sync_, block);
        if (!buffer) return false;
        const int64_t got = file_.ReadAt(fed_, buffer, block);
        if (got <= 0) return false;
        ogg_sync_wrote(&sync_, static_cast<long>(got));
        fed_ += got;
      } else if (at_ < file_.size()) {
        // The rest is a page cut short, or too short for one: a page may still start
        // inside it.
        *skipped = true;
        Restart(at_ + 1);
      } else {
        return false;
      }
    }
  }

 private:
  void Restart(int64_t at) {
    ogg_sync_reset(&sync_);
    at_ = fed_ = at;
  }

  const SourceFile& file_;
  ogg_sync_state sync_;
  int64_t at_ = 0;   // the offset of the next byte libogg looks at
  int64_t fed_ = 0;  // the offset of the next byte to hand libogg
};

int64_t PageSize(const ogg_page& page) { return page.header_len + page.body_len; }

// Calls visit(offset, page, afterGap) for every sound page from `start` on, in order,
// until it returns false. afterGap: bytes that are no sound page came before this one.
template <typename Visit>
void ForEachSoundPage(const SourceFile& file, int64_t start, Visit visit) {
  PageReader reader(file, start);
  ogg_page page;
  int64_t at = 0;
  bool afterGap = false;
  while (reader.Next(&page, &at, &afterGap))
    if (!visit(at, page, afterGap)) return;
}

// Whether libogg frames a page (whole, its checksum right) starting at `at`.
bool PageStartsAt(const SourceFile& file, int64_t at) {
  char capture[4];
  if (file.ReadAt(at, capture, 4) != 4 || memcmp(capture, "OggS", 4) != 0) return false;
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  const long most = 27 + 255 + 255 * 255;  // header, lacing values, body
  bool starts = false;
  if (char* buffer = ogg_sync_buffer(&sync, most)) {
    const int64_t got = file.ReadAt(at, buffer, most);
    if (got > 0) {
      ogg_sync_wrote(&sync, static_cast<long>(got));
      ogg_page page;
      starts = ogg_sync_pageseek(&sync, &page) > 0;
    }
  }
  ogg_sync_clear(&sync);
  return starts;
}

// Whether another page starts inside the page at `at`, past its first byte. A capture
// pattern cut off by the end of the header or the body is looked for in the file.
bool HidesAPage(const SourceFile& file, int64_t at, const ogg_page& page) {
  const struct {
    const unsigned char* bytes;
    long size;
    int64_t offset;
  } spans[] = {{page.header + 1, page.header_len - 1, at + 1},
               {page.body, page.body_len, at + page.header_len}};
  for (const auto& span : spans) {
    const unsigned char* end = span.bytes + span.size;
    for (const unsigned char* o = span.bytes;
         (o = static_cast<const unsigned char*>(memchr(o, 'O', static_cast<size_t>(end - o)))); ++o) {
      const size_t inSpan = std::min<size_t>(4, static_cast<size_t>(end - o));
      if (memcmp(o, "OggS", inSpan) == 0 && PageStartsAt(file, span.offset + (o - span.bytes)))
        return true;
    }
  }
  return false;
}

}  // namespace

int64_t OggLayout::LastGranuleOf(uint32_t serial) const {
  for (const Stream& stream : streams)
    if (stream.serial == serial) return stream.lastGranule;
  return -1;
}

OggLayout ScanOggPages(const SourceFile& file, int64_t start) {
  OggLayout layout;
  std::vector<uint32_t> nextSequence;  // for each of layout.streams
  int64_t lastEnd = start;             // of the last page of a stream we know
  ForEachSoundPage(file, start, [&](int64_t at, const ogg_page& page, bool afterGap) {
    const uint32_t serial = static_cast<uint32_t>(ogg_page_serialno(&page));
    const uint32_t sequence = static_cast<uint32_t>(ogg_page_pageno(&page));
    auto stream = std::find_if(layout.streams.begin(), layout.streams.end(),
                               [&](const OggLayout::Stream& s) { return s.serial == serial; });
    if (stream == layout.streams.end()) {
      if (!ogg_page_bos(&page)) {  // no first page seen for it: not a stream we know
        layout.tangled = true;
        return true;
      }
      stream = layout.streams.insert(layout.streams.end(), {serial, -1});
      nextSequence.push_back(sequence);
    }
    const size_t index = static_cast<size_t>(stream - layout.streams.begin());
    uint32_t& next = nextSequence[index];
    if (sequence != next) {
      layout.gap = true;
      layout.holeAt = lastEnd;
      return false;
    }
    next = sequence + 1;
    layout.gap = layout.gap || afterGap;
    layout.tangled = layout.tangled || afterGap || index + 1 != layout.streams.size() ||
                     HidesAPage(file, at, page);
    const int64_t granule = ogg_page_granulepos(&page);
    if (granule != -1) stream->lastGranule = granule;
    lastEnd = at + PageSize(page);
    return true;
  });
  return layout;
}

bool GranuleShift::Build(const SourceFile& file, int64_t start, uint32_t serial, int64_t shift) {
  patches_.clear();
  bool movable = true;
  ForEachSoundPage(file, start, [&](int64_t at, ogg_page& page, bool) {
    const int64_t granule = ogg_page_granulepos(&page);
    // Header pages hold position 0 and pages that end no packet -1: both stay.
    if (static_cast<uint32_t>(ogg_page_serialno(&page)) != serial || granule <= 0) return true;
    const int64_t moved = granule - shift;
    if (moved < 0) return movable = false;
    // The page lies in the reader's buffer, which is ours to change until the next page.
    for (int i = 0; i < 8; ++i)
      page.header[6 + i] = static_cast<unsigned char>(static_cast<uint64_t>(moved) >> (8 * i));
    ogg_page_checksum_set(&page);
    Patch patch;
    patch.offset = at + 6;
    memcpy(patch.bytes, page.header + 6, sizeof patch.bytes);
    patches_.push_back(patch);
    return true;
  });
  if (!movable) patches_.clear();
  return movable;
}

void GranuleShift::Apply(int64_t offset, uint8_t* data, int64_t count) const {
  const int64_t end = offset + count;
  const auto before = [](const Patch& p, int64_t at) {
    return p.offset + static_cast<int64_t>(sizeof p.bytes) <= at;
  };
  for (auto patch = std::lower_bound(patches_.begin(), patches_.end(), offset, before);
       patch != patches_.end() && patch->offset < end; ++patch) {
    const int64_t from = std::max(offset, patch->offset);
    const int64_t to = std::min(end, patch->offset + static_cast<int64_t>(sizeof patch->bytes));
    memcpy(data + (from - offset), patch->bytes + (from - patch->offset),
           static_cast<size_t>(to - from));
  }
}
