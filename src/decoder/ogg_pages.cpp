// What an Ogg file's pages say about it. Every page carries a checksum over itself, so
// damage shows without decoding. libogg frames the pages and checks their checksums, as
// it does for vorbisfile.
#include "decoder/ogg_pages.h"

#include <ogg/ogg.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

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

  bool failed() const { return failed_; }

  // The next sound page and its offset; *skipped is set when bytes that are no sound page
  // came before it. False when no sound page is left, or when reading failed (failed()
  // then says so). The page's bytes stay valid, and may be changed, until the next call.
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
        const int64_t got = buffer ? file_.ReadAt(fed_, buffer, block) : -1;
        if (got <= 0) {
          failed_ = true;
          return false;
        }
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
  bool failed_ = false;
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

namespace {

// What the layout takes from one sound page.
struct PageRecord {
  int64_t at;
  int64_t size;
  int64_t granule;
  uint32_t serial;
  uint32_t sequence;
  bool bos;
  bool skipped;  // bytes that are no sound page came just before it
  bool hides;    // another page starts inside it (filled in only where asked for)
};

PageRecord RecordOf(int64_t at, const ogg_page& page, bool skipped) {
  return {at,
          PageSize(page),
          ogg_page_granulepos(&page),
          static_cast<uint32_t>(ogg_page_serialno(&page)),
          static_cast<uint32_t>(ogg_page_pageno(&page)),
          ogg_page_bos(&page) != 0,
          skipped,
          false};
}

// The layout, built from the file's sound pages handed over in order.
class LayoutBuilder {
 public:
  explicit LayoutBuilder(int64_t start) : lastEnd_(start) {}

  // False once the scan has ended at a hole. hides() says whether another page starts
  // inside this one; it is asked only while the answer can still change the layout.
  template <typename Hides>
  bool Add(const PageRecord& page, Hides hides) {
    afterGap_ = afterGap_ || page.skipped;
    auto stream = std::find_if(layout_.streams.begin(), layout_.streams.end(),
                               [&](const OggLayout::Stream& s) { return s.serial == page.serial; });
    if (stream == layout_.streams.end()) {
      if (!page.bos) {  // no first page seen for it: not a stream we know
        layout_.tangled = true;
        return true;
      }
      stream = layout_.streams.insert(layout_.streams.end(), {page.serial, -1});
      nextSequence_.push_back(page.sequence);
    }
    const size_t index = static_cast<size_t>(stream - layout_.streams.begin());
    uint32_t& next = nextSequence_[index];
    if (page.sequence != next) {
      layout_.gap = true;
      layout_.holeAt = lastEnd_;
      return false;
    }
    next = page.sequence + 1;
    layout_.gap = layout_.gap || afterGap_;
    layout_.tangled = layout_.tangled || afterGap_ || index + 1 != layout_.streams.size() || hides();
    if (page.granule != -1) stream->lastGranule = page.granule;
    lastEnd_ = page.at + page.size;
    return true;
  }

  const OggLayout& layout() const { return layout_; }

 private:
  OggLayout layout_;
  std::vector<uint32_t> nextSequence_;  // for each of layout_.streams
  int64_t lastEnd_;                     // of the last page of a stream we know
  bool afterGap_ = false;               // bytes that are no sound page came before the page
};

OggLayout ScanInOrder(const SourceFile& file, int64_t start) {
  LayoutBuilder builder(start);
  PageReader reader(file, start);
  ogg_page page;
  int64_t at = 0;
  for (bool skipped = false; reader.Next(&page, &at, &skipped); skipped = false)
    if (!builder.Add(RecordOf(at, page, skipped), [&] { return HidesAPage(file, at, page); })) break;
  return builder.layout();
}

// A stretch of the file scanned on its own. Its reading starts at `from`, which may lie
// inside a page, and goes on past `end` up to the first sound page at or past it.
struct Segment {
  int64_t from;
  int64_t end;
  std::vector<PageRecord> pages;
  bool failed = false;  // a read failed or memory ran out: its pages can't be trusted
};

void ScanSegment(const SourceFile& file, Segment* segment) {
  try {
    PageReader reader(file, segment->from);
    ogg_page page;
    int64_t at = 0;
    for (bool skipped = false; reader.Next(&page, &at, &skipped); skipped = false) {
      PageRecord record = RecordOf(at, page, skipped);
      record.hides = HidesAPage(file, at, page);
      segment->pages.push_back(record);
      if (at >= segment->end) return;
    }
    segment->failed = reader.failed();
  } catch (...) {
    segment->failed = true;
  }
}

// The layout from the segments' pages. What the reader frames from a page's start on
// depends on the file's bytes alone, so a segment that frames a page where the file's
// pages, read from the start, have one agrees with them from there on. Where a segment
// frames none there (it began inside a page and found a page hidden in it, or damage
// runs across its start), the pages are read here from the last one known until they
// meet one of the segment's.
OggLayout JoinSegments(const SourceFile& file, int64_t start, const std::vector<Segment>& segments) {
  LayoutBuilder builder(start);
  int64_t last = -1;  // the offset of the last page handed over
  // Hands over the pages from `from` on; false once the scan has ended.
  const auto handOver = [&](const std::vector<PageRecord>& pages, size_t from) {
    for (size_t i = from; i < pages.size(); ++i) {
      if (!builder.Add(pages[i], [&] { return pages[i].hides; })) return false;
      last = pages[i].at;
    }
    return true;
  };
  // The first of `pages` at `at`, or their end.
  const auto find = [](const std::vector<PageRecord>& pages, int64_t at) {
    auto page = std::lower_bound(pages.begin(), pages.end(), at,
                                 [](const PageRecord& p, int64_t offset) { return p.at < offset; });
    return page != pages.end() && page->at == at ? page : pages.end();
  };

  if (!handOver(segments.front().pages, 0)) return builder.layout();
  for (size_t k = 1; k < segments.size(); ++k) {
    const Segment& segment = segments[k];
    // The pages ended before this segment: nothing but a page's remains follows.
    if (last < segment.from) break;
    // The page at `last` was framed by the segment before, reading on past its end; what
    // came before it is that segment's to tell, not this one's, which began mid-page.
    const auto shared = find(segment.pages, last);
    if (shared != segment.pages.end()) {
      if (!handOver(segment.pages, static_cast<size_t>(shared - segment.pages.begin()) + 1))
        return builder.layout();
      continue;
    }
    PageReader reader(file, last);
    ogg_page page;
    int64_t at = 0;
    for (bool skipped = false;; skipped = false) {
      if (!reader.Next(&page, &at, &skipped)) return builder.layout();
      if (at <= last) continue;  // the page at `last` itself, handed over already
      PageRecord record = RecordOf(at, page, skipped);
      if (!builder.Add(record, [&] { return HidesAPage(file, at, page); })) return builder.layout();
      last = at;
      const auto met = find(segment.pages, at);
      if (met != segment.pages.end()) {
        if (!handOver(segment.pages, static_cast<size_t>(met - segment.pages.begin()) + 1))
          return builder.layout();
        break;
      }
      if (at >= segment.end) break;  // read through the segment: on to the next join
    }
  }
  return builder.layout();
}

// From this many bytes on, a file's pages are scanned in segments side by side: below it
// the threads cost more than they save, and a batch of shorter files opened by several
// workers at once keeps to one thread per file.
const int64_t kSegmentedFrom = int64_t{32} << 20;
const int64_t kLeastSegment = int64_t{4} << 20;
const unsigned kMostSegments = 8;

OggLayout ScanSegmented(const SourceFile& file, int64_t start, int64_t segmentSize, unsigned threads) {
  const int64_t length = file.size() - start;
  if (segmentSize <= 0 || length <= segmentSize || threads < 2) return ScanInOrder(file, start);
  std::vector<Segment> segments;
  for (int64_t from = start; from < file.size(); from += segmentSize)
    segments.push_back({from, std::min(file.size(), from + segmentSize), {}, false});
  segments.back().end = file.size();

  // Each thread takes every `threads`th segment, this one among them.
  threads = static_cast<unsigned>(std::min<size_t>(threads, segments.size()));
  const auto work = [&file, &segments, threads](unsigned first) {
    for (size_t k = first; k < segments.size(); k += threads) ScanSegment(file, &segments[k]);
  };
  std::vector<std::thread> started;
  started.reserve(threads - 1);  // so that only a thread's start can throw below
  bool allStarted = true;
  try {
    for (unsigned t = 1; t < threads; ++t) started.emplace_back(work, t);
  } catch (const std::exception&) {  // no thread (std::system_error), or no memory for one
    allStarted = false;
  }
  if (allStarted) work(0);
  for (std::thread& thread : started) thread.join();
  const bool failed = std::any_of(segments.begin(), segments.end(), [](const Segment& s) { return s.failed; });
  if (!allStarted || failed) return ScanInOrder(file, start);
  return JoinSegments(file, start, segments);
}

}  // namespace

// The processors this process may run on (taskset, a container's share), not all the
// machine has: more threads than those only take turns.
static unsigned ProcessorsAllowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

OggLayout ScanOggPages(const SourceFile& file, int64_t start) {
  const int64_t length = file.size() - start;
  if (length < kSegmentedFrom) return ScanInOrder(file, start);
  const unsigned segments = std::min({kMostSegments, ProcessorsAllowed(),
                                      static_cast<unsigned>(std::min<int64_t>(length / kLeastSegment, kMostSegments))});
  return ScanSegmented(file, start, (length + segments - 1) / segments, segments);
}

OggLayout ScanOggPagesInSegments(const SourceFile& file, int64_t start, int64_t segmentSize) {
  return ScanSegmented(file, start, segmentSize, kMostSegments);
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
