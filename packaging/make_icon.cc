// Draws the application icon: a teal tile with a ring and the small dot of a
// connected device. Usage: olv-make-icon OUTPUT.png
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }
  constexpr int kSize = 512;
  QImage image(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The tile, inset like the system's icons.
    QPainterPath tile;
    tile.addRoundedRect(QRectF(32, 32, 448, 448), 100, 100);
    QLinearGradient fill(QPointF(0, 32), QPointF(0, 480));
    fill.setColorAt(0, QColor(0x22, 0xA7, 0xB5));
    fill.setColorAt(1, QColor(0x0B, 0x4F, 0x5E));
    p.fillPath(tile, fill);
    // The ring: the service around this Mac.
    QPen ring(QColor(0xF4, 0xFB, 0xFC), 40);
    p.setPen(ring);
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(256, 256), 130, 130);
    // The device on it.
    p.setPen(QPen(QColor(0x0B, 0x4F, 0x5E), 14));
    p.setBrush(QColor(0xFF, 0xC8, 0x57));
    p.drawEllipse(QPointF(256 + 92, 256 - 92), 46, 46);
    // The model at its centre.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xF4, 0xFB, 0xFC));
    p.drawEllipse(QPointF(256, 256), 44, 44);
  }
  if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
