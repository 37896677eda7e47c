// Which Ogg files the page scan finds tangled. A tangled file is decoded without
// vorbisfile's seek, which can read freed or moved memory in one; a plain file taken for
// tangled still decodes right, but every seek in it decodes from the start.
#include "decoder/ogg_pages.h"
#include "decoder/source_file.h"
#include "decoder_testing.h"

#include "support/fixtures.h"

#include <dirent.h>
#include <sndfile.h>

#include <functional>
#include <sstream>

namespace {

using Pages = OggPageList;

// The pages with `bytes` put in before page `index`.
std::vector<uint8_t> JoinedWith(Pages pages, size_t index, std::vector<uint8_t> bytes) {
  pages.insert(pages.begin() + static_cast<std::ptrdiff_t>(index), std::move(bytes));
  return JoinOggPages(pages);
}

const std::vector<uint8_t> kJunk(300, 0);

// A page of the file's stream that follows its last one and holds, as its body, a copy
// of the fifth page: a whole page hidden inside another.
Pages WithAPageHiddenAtTheEnd(Pages pages) {
  const std::vector<uint8_t>& hidden = pages[4];
  std::vector<uint8_t> page(pages.back().begin(), pages.back().begin() + 27);
  page[5] = 0;
  const uint32_t sequence = Le32(pages.back(), 18) + 1;
  for (int i = 0; i < 4; ++i) page[18 + i] = static_cast<uint8_t>(sequence >> (8 * i));
  page[26] = static_cast<uint8_t>(hidden.size() / 255 + 1);
  for (size_t i = 0; i < page[26]; ++i) page.push_back(i + 1 < page[26] ? 255 : hidden.size() % 255);
  page.insert(page.end(), hidden.begin(), hidden.end());
  SetOggChecksum(page);
  pages.push_back(page);
  return pages;
}

using MakeFile = std::function<std::vector<uint8_t>(const Pages& whole, const Pages& half)>;

// A four-second Ogg Vorbis fixture and a chopped copy of it, made by `make` into the file
// at `made`.
void WriteMadeOgg(const TempDir& dir, const MakeFile& make, const std::string& made) {
  const std::string whole = dir.file("whole.ogg"), half = dir.file("half.ogg");
  ASSERT_TRUE(WriteFixture(whole, FixtureFormat::OggVorbis, 44100, 2, 4.0));
  ASSERT_TRUE(WriteChoppedOgg(whole, half));
  const Pages pages = OggPages(ReadFileBytes(whole));
  ASSERT_GT(pages.size(), 8u);
  ASSERT_TRUE(WriteFileBytes(made, make(pages, OggPages(ReadFileBytes(half)))));
}

struct LayoutCase {
  const char* name;
  // From the file's pages and those of its second half as a stream of its own.
  MakeFile make;
  bool tangled;
};

void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

const LayoutCase kLayouts[] = {
    {"Whole", [](const Pages& w, const Pages&) { return JoinOggPages(w); }, false},
    {"CutShortInAPage",
     [](const Pages& w, const Pages&) {
       std::vector<uint8_t> b = JoinOggPages(w);
       b.resize(b.size() - w.back().size() / 2);
       return b;
     },
     false},
    {"Chained",
     [](const Pages& w, const Pages& h) {
       Pages both = w;
       both.insert(both.end(), h.begin(), h.end());
       return JoinOggPages(both);
     },
     false},
    // The scan looks no further than a hole, and nor does vorbisfile.
    {"PagesLostThenJunk",
     [](const Pages& w, const Pages&) {
       Pages p = w;
       p.erase(p.begin() + 4);
       return JoinedWith(p, 6, kJunk);
     },
     false},
    {"JunkBetweenPages", [](const Pages& w, const Pages&) { return JoinedWith(w, 5, kJunk); }, true},
    {"PageOfAStreamNeverBegun",
     [](const Pages& w, const Pages&) { return JoinOggPages(WithPageOfAStreamNeverBegun(w, 4)); }, true},
    {"PageHiddenInsideAnother",
     [](const Pages& w, const Pages&) { return JoinOggPages(WithAPageHiddenAtTheEnd(w)); }, true},
    // Two streams at once: the second link's first page moved up to follow the first's.
    {"StreamsInterleaved",
     [](const Pages& w, const Pages& h) {
       Pages p = w;
       p.insert(p.end(), h.begin() + 1, h.end());
       return JoinedWith(p, 1, h.front());
     },
     true},
};

class OggLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(OggLayoutTest, IsTangledOnlyWherePagesDoNotFollowOneAnother) {
  TempDir dir;
  const std::string made = dir.file("made.ogg");
  WriteMadeOgg(dir, GetParam().make, made);
  if (::testing::Test::HasFatalFailure()) return;

  int error = 0;
  const std::unique_ptr<SourceFile> file = SourceFile::Open(made.c_str(), &error);
  ASSERT_TRUE(file);
  EXPECT_EQ(ScanOggPages(*file, 0).tangled, GetParam().tangled);
}

INSTANTIATE_TEST_SUITE_P(Files, OggLayoutTest, ::testing::ValuesIn(kLayouts), CaseName<LayoutCase>);

// A page of `header`'s first 27 bytes with `body` as its one run of lacing values.
std::vector<uint8_t> PageWithBody(const std::vector<uint8_t>& header, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> page(header.begin(), header.begin() + 27);
  page[26] = static_cast<uint8_t>(body.size() / 255 + 1);
  for (size_t i = 0; i + 1 < page[26]; ++i) page.push_back(255);
  page.push_back(static_cast<uint8_t>(body.size() % 255));
  page.insert(page.end(), body.begin(), body.end());
  SetOggChecksum(page);
  return page;
}

std::vector<uint8_t> BodyOf(const std::vector<uint8_t>& page) {
  return {page.begin() + 27 + page[26], page.end()};
}

// Page `index` grows, at the end of its body, the start of a page that runs on into the
// next page's first bytes: read from inside the grown page, the next page's start is
// passed over.
Pages WithAPageAcrossTheNextOnesStart(Pages pages, size_t index) {
  const std::vector<uint8_t>& next = pages[index + 1];
  std::vector<uint8_t> across(pages[index].begin(), pages[index].begin() + 27);
  for (int i = 0; i < 4; ++i) across[14 + i] = static_cast<uint8_t>(0x5A + i);  // a serial of its own
  const std::vector<uint8_t> inside(50, 0x11);
  std::vector<uint8_t> acrossBody = inside;
  acrossBody.insert(acrossBody.end(), next.begin(), next.begin() + 200);
  across = PageWithBody(across, acrossBody);
  across.resize(across.size() - 200);  // what lies inside page `index`

  std::vector<uint8_t> body = BodyOf(pages[index]);
  body.insert(body.end(), across.begin(), across.end());
  pages[index] = PageWithBody(pages[index], body);
  return pages;
}

// Pages `from` to `to` (not included) moved into the body of a page of Ogg's version 1,
// which the reader takes whole and then reads again from its second byte.
Pages InsideAPageOfAnotherVersion(Pages pages, size_t from, size_t to) {
  std::vector<uint8_t> body;
  for (size_t i = from; i < to; ++i) body.insert(body.end(), pages[i].begin(), pages[i].end());
  std::vector<uint8_t> header = pages[from];
  header[4] = 1;
  pages.erase(pages.begin() + static_cast<std::ptrdiff_t>(from), pages.begin() + static_cast<std::ptrdiff_t>(to));
  pages.insert(pages.begin() + static_cast<std::ptrdiff_t>(from), PageWithBody(header, body));
  return pages;
}

// Page headers that promise bodies longer than what is left of the file.
std::vector<uint8_t> WithHeadersCutShort(std::vector<uint8_t> bytes, const std::vector<uint8_t>& page) {
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> header(page.begin(), page.begin() + 27);
    header[26] = 255;
    header.insert(header.end(), 255 + 40, 255);
    bytes.insert(bytes.end(), header.begin(), header.end());
  }
  return bytes;
}

struct FileCase {
  const char* name;
  MakeFile make;
};

void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

// Every way the pages of the layout cases and these can lie, for the segmented scan.
std::vector<FileCase> JoinCases() {
  std::vector<FileCase> cases;
  for (const LayoutCase& c : kLayouts) cases.push_back({c.name, c.make});
  const FileCase more[] = {
      {"PageDamaged",
       [](const Pages& w, const Pages&) {
         Pages p = w;
         p[6][p[6].size() / 2] ^= 0x40;
         return JoinOggPages(p);
       }},
      {"CutShortInAHeader",
       [](const Pages& w, const Pages&) {
         std::vector<uint8_t> b = JoinOggPages(w);
         b.resize(b.size() - w.back().size() + 10);
         return b;
       }},
      {"HeadersCutShortAtTheEnd", [](const Pages& w, const Pages&) { return WithHeadersCutShort(JoinOggPages(w), w[3]); }},
      {"PageAcrossTheNextOnesStart",
       [](const Pages& w, const Pages&) { return JoinOggPages(WithAPageAcrossTheNextOnesStart(w, 5)); }},
      {"PagesInsideAPageOfAnotherVersion",
       [](const Pages& w, const Pages&) { return JoinOggPages(InsideAPageOfAnotherVersion(w, 3, 6)); }},
      {"ChainedAfterJunk",
       [](const Pages& w, const Pages& h) {
         Pages both = w;
         both.push_back(kJunk);
         both.insert(both.end(), h.begin(), h.end());
         return JoinOggPages(both);
       }},
  };
  cases.insert(cases.end(), std::begin(more), std::end(more));
  return cases;
}

// Every field, so that a difference shows in full.
std::string Describe(const OggLayout& layout) {
  std::ostringstream out;
  out << "gap " << layout.gap << ", hole at " << layout.holeAt << ", tangled " << layout.tangled << ", streams";
  for (const OggLayout::Stream& s : layout.streams) out << " " << s.serial << "@" << s.lastGranule;
  return out.str();
}

// Split into segments of every size from a page header's to longer than the file, from
// the file's start and from inside it, the scan gives what one reading from start to end
// gives.
void ExpectSegmentsScanAsOne(const std::string& path) {
  int error = 0;
  const std::unique_ptr<SourceFile> file = SourceFile::Open(path.c_str(), &error);
  ASSERT_TRUE(file) << path;
  const int64_t segmentSizes[] = {27, 100, 333, 1024, 1500, 2048, 3001, 4096, 5000, 8192, 12345, 16384, 32768, 65536};
  for (const int64_t start : {int64_t{0}, int64_t{7}, file->size() / 3}) {
    const std::string whole = Describe(ScanOggPages(*file, start));
    for (const int64_t size : segmentSizes)
      EXPECT_EQ(Describe(ScanOggPagesInSegments(*file, start, size)), whole)
          << path << " from " << start << " in segments of " << size;
  }
}

class SegmentedScanTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(SegmentedScanTest, GivesTheLayoutOfOneScan) {
  TempDir dir;
  const std::string made = dir.file("made.ogg");
  WriteMadeOgg(dir, GetParam().make, made);
  if (::testing::Test::HasFatalFailure()) return;
  ExpectSegmentsScanAsOne(made);
}

INSTANTIATE_TEST_SUITE_P(Files, SegmentedScanTest, ::testing::ValuesIn(JoinCases()), CaseName<FileCase>);

// Opus pages, whole and with one lost, and the damaged files the fuzzers found.
TEST(SegmentedScan, GivesTheLayoutOfOneScanOnOpusAndFoundFiles) {
  TempDir dir;
  const std::string opus = dir.file("opus.ogg"), lost = dir.file("lost.ogg");
  ASSERT_TRUE(WriteSndfileFixture(opus, SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, 2, 6.0));
  Pages pages = OggPages(ReadFileBytes(opus));
  ASSERT_GT(pages.size(), 6u);
  pages.erase(pages.begin() + static_cast<std::ptrdiff_t>(pages.size() / 2));
  ASSERT_TRUE(WriteFileBytes(lost, JoinOggPages(pages)));
  std::vector<std::string> paths = {opus, lost};

  DIR* found = opendir(JO_HOSTILE_DATA);
  ASSERT_TRUE(found);
  while (const dirent* entry = readdir(found)) {
    const std::string name = entry->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ogg") == 0)
      paths.push_back(std::string(JO_HOSTILE_DATA) + "/" + name);
  }
  closedir(found);
  ASSERT_GT(paths.size(), 2u);
  for (const std::string& path : paths) ExpectSegmentsScanAsOne(path);
}

}  // namespace
