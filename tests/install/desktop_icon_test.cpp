// The desktop icons made at build time show the window icon's own pixels: exact at whole
// multiples of 32, and with no see-through seam inside the picture at any other size.
#include <gtest/gtest.h>

#include <QImage>
#include <string>

#include "platform/win_api.h"

extern const IconResource kMainIcon;

namespace {

QImage WindowIcon() { return QImage(kMainIcon.xpm).convertToFormat(QImage::Format_ARGB32); }

QImage DesktopIcon(int size) {
  const std::string path =
      std::string(JO_ICON_DIR) + "/" + std::to_string(size) + "x" + std::to_string(size) + "/jadeotter.png";
  QImage image(QString::fromStdString(path));
  EXPECT_FALSE(image.isNull()) << path;
  return image.convertToFormat(QImage::Format_ARGB32);
}

TEST(DesktopIcon, WholeMultiplesAreTheWindowIconPixelForPixel) {
  const QImage source = WindowIcon();
  ASSERT_EQ(source.size(), QSize(32, 32));
  for (int size : {32, 64, 128, 256}) {
    const QImage icon = DesktopIcon(size);
    ASSERT_EQ(icon.size(), QSize(size, size));
    const int k = size / 32;
    int wrong = 0;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) wrong += icon.pixel(x, y) != source.pixel(x / k, y / k);
    EXPECT_EQ(wrong, 0) << size << "x" << size;
  }
}

TEST(DesktopIcon, OtherSizesAreOpaqueWhereTheWindowIconIs) {
  const QImage source = WindowIcon();
  for (int size : {16, 22, 24, 48}) {
    const QImage icon = DesktopIcon(size);
    ASSERT_EQ(icon.size(), QSize(size, size));
    int seams = 0;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        // Every source pixel this one covers, even in part, is opaque: so must it be.
        bool covered = true;
        for (int sy = y * 32 / size; sy <= ((y + 1) * 32 - 1) / size; ++sy)
          for (int sx = x * 32 / size; sx <= ((x + 1) * 32 - 1) / size; ++sx)
            covered = covered && qAlpha(source.pixel(sx, sy)) == 255;
        seams += covered && qAlpha(icon.pixel(x, y)) != 255;
      }
    EXPECT_EQ(seams, 0) << size << "x" << size;
  }
}

}  // namespace
