// What an Ogg file's pages say about it. Every page carries a checksum over itself, so
// damage shows without decoding.
#include "decoder/ogg_pages.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Ogg's CRC-32 (polynomial 0x04C11DB7, most significant bit first, no reflection), eight
// bytes a step: table k gives a byte's remainder shifted by k more bytes. Checking every
// page of an hour's file byte by byte took a quarter of a second.
struct CrcTables {
  uint32_t t[8][256];
  CrcTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[0][i] = r;
    }
    for (int k = 1; k < 8; ++k)
      for (int i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  }
};

}  // namespace

uint32_t OggCrc(const uint8_t* data, size_t size) {
  static const CrcTables tables;
  const auto& t = tables.t;
  uint32_t crc = 0;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const uint8_t* b = data + i;
    const uint32_t hi = crc ^ (uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]);
    crc = t[7][hi >> 24] ^ t[6][(hi >> 16) & 0xFF] ^ t[5][(hi >> 8) & 0xFF] ^ t[4][hi & 0xFF] ^
          t[3][b[4]] ^ t[2][b[5]] ^ t[1][b[6]] ^ t[0][b[7]];
  }
  for (; i < size; ++i) crc = (crc << 8) ^ t[0][((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

namespace {

uint32_t Le32At(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}

int64_t GranuleOf(const std::vector<uint8_t>& page) {
  return static_cast<int64_t>(Le32At(page, 6) | (uint64_t{Le32At(page, 10)} << 32));
}

// The size of the sound page at `at` (its bytes left in `page`), or 0 when there is none.
int64_t PageAt(const SourceFile& file, int64_t at, std::vector<uint8_t>& page) {
  page.resize(27 + 255);
  if (file.ReadAt(at, page.data(), 27) != 27 || memcmp(page.data(), "OggS", 4) != 0 || page[4] != 0)
    return 0;
  const int segments = page[26];
  if (file.ReadAt(at + 27, &page[27], segments) != segments) return 0;
  int64_t body = 0;
  for (int i = 0; i < segments; ++i) body += page[27 + i];
  const int64_t size = 27 + segments + body;
  page.resize(static_cast<size_t>(size));
  if (file.ReadAt(at + 27 + segments, &page[27 + segments], body) != body) return 0;
  const uint32_t stored = Le32At(page, 22);
  memset(&page[22], 0, 4);
  return OggCrc(page.data(), page.size()) == stored ? size : 0;
}

// The next sound page after `at`, or -1.
int64_t NextPage(const SourceFile& file, int64_t at, std::vector<uint8_t>& page) {
  uint8_t window[4096];
  for (int64_t from = at + 1; from < file.size(); from += sizeof window - 3) {
    const int64_t got = file.ReadAt(from, window, sizeof window);
    for (int64_t i = 0; i + 4 <= got; ++i) {
      if (memcmp(&window[i], "OggS", 4) == 0 && PageAt(file, from + i, page) > 0) return from + i;
    }
    if (got < static_cast<int64_t>(sizeof window)) break;
  }
  return -1;
}

// Calls visit(offset, page, afterGap) for every sound page from `start` on, in order.
template <typename Visit>
void ForEachSoundPage(const SourceFile& file, int64_t start, Visit visit) {
  std::vector<uint8_t> page;
  bool afterGap = false;
  for (int64_t at = start; at < file.size();) {
    int64_t size = PageAt(file, at, page);
    if (size == 0) {
      at = NextPage(file, at, page);
      if (at < 0) return;
      afterGap = true;
      size = static_cast<int64_t>(page.size());
    }
    if (!visit(at, page, afterGap)) return;
    at += size;
  }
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
  ForEachSoundPage(file, start, [&](int64_t at, const std::vector<uint8_t>& page, bool afterGap) {
    const uint32_t serial = Le32At(page, 14);
    const uint32_t sequence = Le32At(page, 18);
    auto stream = std::find_if(layout.streams.begin(), layout.streams.end(),
                               [&](const OggLayout::Stream& s) { return s.serial == serial; });
    if (stream == layout.streams.end()) {
      if (!(page[5] & 2)) return true;  // no first page seen for it: not a stream we know
      stream = layout.streams.insert(layout.streams.end(), {serial, -1});
      nextSequence.push_back(sequence);
    }
    uint32_t& next = nextSequence[static_cast<size_t>(stream - layout.streams.begin())];
    if (sequence != next) {
      layout.gap = true;
      layout.holeAt = lastEnd;
      return false;
    }
    next = sequence + 1;
    layout.gap = layout.gap || afterGap;
    const int64_t granule = GranuleOf(page);
    if (granule != -1) stream->lastGranule = granule;
    lastEnd = at + static_cast<int64_t>(page.size());
    return true;
  });
  return layout;
}

bool GranuleShift::Build(const SourceFile& file, int64_t start, uint32_t serial, int64_t shift) {
  patches_.clear();
  bool movable = true;
  ForEachSoundPage(file, start, [&](int64_t at, std::vector<uint8_t>& page, bool) {
    const int64_t granule = GranuleOf(page);
    // Header pages hold position 0 and pages that end no packet -1: both stay.
    if (Le32At(page, 14) != serial || granule <= 0) return true;
    const int64_t moved = granule - shift;
    if (moved < 0) return movable = false;
    for (int i = 0; i < 8; ++i)
      page[6 + i] = static_cast<uint8_t>(static_cast<uint64_t>(moved) >> (8 * i));
    const uint32_t crc = OggCrc(page.data(), page.size());  // PageAt left the field zeroed
    for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<uint8_t>(crc >> (8 * i));
    Patch patch;
    patch.offset = at + 6;
    memcpy(patch.bytes, &page[6], sizeof patch.bytes);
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
