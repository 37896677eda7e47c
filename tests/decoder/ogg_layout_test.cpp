// Which Ogg files the page scan finds tangled. A tangled file is decoded without
// vorbisfile's seek, which can read freed or moved memory in one; a plain file taken for
// tangled still decodes right, but every seek in it decodes from the start.
#include "decoder/ogg_pages.h"
#include "decoder/source_file.h"
#include "decoder_testing.h"

#include "support/fixtures.h"

#include <functional>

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

struct LayoutCase {
  const char* name;
  // From the file's pages and those of its second half as a stream of its own.
  std::function<std::vector<uint8_t>(const Pages& whole, const Pages& half)> make;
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
  const std::string whole = dir.file("whole.ogg"), half = dir.file("half.ogg"), made = dir.file("made.ogg");
  ASSERT_TRUE(WriteFixture(whole, FixtureFormat::OggVorbis, 44100, 2, 4.0));
  ASSERT_TRUE(WriteChoppedOgg(whole, half));
  const Pages pages = OggPages(ReadFileBytes(whole));
  ASSERT_GT(pages.size(), 8u);
  ASSERT_TRUE(WriteFileBytes(made, GetParam().make(pages, OggPages(ReadFileBytes(half)))));

  int error = 0;
  const std::unique_ptr<SourceFile> file = SourceFile::Open(made.c_str(), &error);
  ASSERT_TRUE(file);
  EXPECT_EQ(ScanOggPages(*file, 0).tangled, GetParam().tangled);
}

INSTANTIATE_TEST_SUITE_P(Files, OggLayoutTest, ::testing::ValuesIn(kLayouts), CaseName<LayoutCase>);

}  // namespace
