// Writes the program's window icon (icon 101, 32 x 32 XPM) as an SVG of the same pixels,
// so the desktop icons at every size come from the picture the dialog already carries.
//   icon_svg OUTPUT.svg
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/win_api.h"

extern const IconResource kMainIcon;

namespace {

struct Xpm {
  int width = 0, height = 0, charsPerPixel = 0;
  std::map<std::string, std::string> colours;  // key -> "#rrggbb"; transparent keys absent
  std::vector<std::string> rows;
};

bool Fail(const char* what) {
  std::fprintf(stderr, "icon_svg: %s\n", what);
  return false;
}

bool ParseXpm(const char* const* xpm, Xpm& out) {
  int colourCount = 0;
  if (std::sscanf(xpm[0], "%d %d %d %d", &out.width, &out.height, &colourCount,
                  &out.charsPerPixel) != 4 || out.width <= 0 || out.height <= 0 ||
      colourCount <= 0 || out.charsPerPixel <= 0)
    return Fail("the icon's XPM header is not readable");
  for (int i = 1; i <= colourCount; ++i) {
    const std::string line = xpm[i];
    const std::string key = line.substr(0, out.charsPerPixel);
    const size_t c = line.find(" c ", out.charsPerPixel - 1);
    if (c == std::string::npos) return Fail("an XPM colour has no 'c' value");
    const std::string value = line.substr(c + 3);
    if (value == "None") continue;
    if (value.size() != 7 || value[0] != '#') return Fail("an XPM colour is not #rrggbb or None");
    out.colours[key] = value;
  }
  for (int y = 0; y < out.height; ++y) {
    const char* row = xpm[1 + colourCount + y];
    if (std::strlen(row) != size_t(out.width * out.charsPerPixel))
      return Fail("an XPM row is not as wide as the header says");
    out.rows.push_back(row);
  }
  return true;
}

// Each colour becomes one path of horizontal runs. The first path covers every opaque
// pixel, so where two colours meet at a scale between whole pixels, the blend shows
// a colour of the icon and never the background through a seam.
std::string RunsPath(const Xpm& xpm, const std::string* onlyKey) {
  std::string d;
  const int n = xpm.charsPerPixel;
  for (int y = 0; y < xpm.height; ++y) {
    int x = 0;
    while (x < xpm.width) {
      auto match = [&](int at) {
        const std::string key = xpm.rows[y].substr(at * n, n);
        return onlyKey ? key == *onlyKey : xpm.colours.count(key) != 0;
      };
      if (!match(x)) { ++x; continue; }
      int end = x;
      while (end < xpm.width && match(end)) ++end;
      d += "M" + std::to_string(x) + " " + std::to_string(y) + "h" + std::to_string(end - x) +
           "v1h-" + std::to_string(end - x) + "z";
      x = end;
    }
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: icon_svg OUTPUT.svg\n");
    return 2;
  }
  Xpm xpm;
  if (!ParseXpm(kMainIcon.xpm, xpm)) return 1;

  // The most used colour underlies everything; the others are drawn over it.
  std::map<std::string, int> uses;
  for (const std::string& row : xpm.rows)
    for (int x = 0; x < xpm.width; ++x) {
      const std::string key = row.substr(x * xpm.charsPerPixel, xpm.charsPerPixel);
      if (xpm.colours.count(key)) ++uses[key];
    }
  if (uses.empty()) {
    Fail("the icon has no opaque pixel");
    return 1;
  }
  std::string base = uses.begin()->first;
  for (const auto& [key, count] : uses)
    if (count > uses[base]) base = key;

  // Written beside the target and renamed, so a failed run leaves no half icon behind.
  const std::string part = std::string(argv[1]) + ".part";
  FILE* f = std::fopen(part.c_str(), "w");
  if (!f) {
    std::perror(part.c_str());
    return 1;
  }
  std::fprintf(f,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!-- jade otter's icon, made at build time from the window icon's pixels -->\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
               "viewBox=\"0 0 %d %d\">\n",
               xpm.width, xpm.height, xpm.width, xpm.height);
  std::fprintf(f, "  <path fill=\"%s\" d=\"%s\"/>\n", xpm.colours[base].c_str(),
               RunsPath(xpm, nullptr).c_str());
  for (const auto& [key, colour] : xpm.colours)
    if (key != base && uses.count(key))
      std::fprintf(f, "  <path fill=\"%s\" d=\"%s\"/>\n", colour.c_str(), RunsPath(xpm, &key).c_str());
  std::fprintf(f, "</svg>\n");
  if (std::ferror(f) | std::fclose(f) || std::rename(part.c_str(), argv[1]) != 0) {
    std::perror(argv[1]);
    std::remove(part.c_str());
    return 1;
  }
  return 0;
}
