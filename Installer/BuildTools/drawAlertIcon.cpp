// Draws the icon the daemon shows with its alerts: a tide wave breaking against a wall,
// on a rounded tile. Shapes only, so no font or display is needed at build time.
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
        return 2;
    }
    constexpr int size = 128;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);

    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);

    QLinearGradient sky(0, 0, 0, size);
    sky.setColorAt(0.0, QColor(0x1f, 0x5f, 0x8b));
    sky.setColorAt(1.0, QColor(0x0b, 0x2a, 0x45));
    painter.setPen(Qt::NoPen);
    painter.setBrush(sky);
    painter.drawRoundedRect(QRectF(4, 4, size - 8, size - 8), 24, 24);

    // The wall: four courses of stones on the right.
    painter.setBrush(QColor(0xd8, 0xc8, 0xa8));
    painter.setPen(QPen(QColor(0x6b, 0x5a, 0x40), 2));
    for (int course = 0; course < 4; ++course) {
        const qreal y = 40 + course * 18;
        const qreal offset = (course % 2) ? 9 : 0;
        for (int stone = 0; stone < 2; ++stone) {
            painter.drawRect(QRectF(78 + offset + stone * 18 - 9, y, 18, 18).intersected(QRectF(78, 0, 36, size)));
        }
    }

    // The wave, curling towards the wall and stopped by it.
    QPainterPath wave;
    wave.moveTo(12, 112);
    wave.cubicTo(20, 70, 44, 38, 74, 40);
    wave.cubicTo(60, 48, 56, 64, 70, 70);
    wave.cubicTo(74, 80, 76, 96, 78, 112);
    wave.closeSubpath();
    QLinearGradient water(0, 40, 0, 112);
    water.setColorAt(0.0, QColor(0x8f, 0xe3, 0xf0));
    water.setColorAt(1.0, QColor(0x17, 0x9c, 0xc2));
    painter.setPen(QPen(Qt::white, 3));
    painter.setBrush(water);
    painter.drawPath(wave);
    painter.end();

    if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "failed to write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
