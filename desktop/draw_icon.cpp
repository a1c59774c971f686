// Draws the program's mark as the PNG icons of the desktop menu, one file per size, at build
// time. The mark is the window icon's drawing (src/ui/resources/draw_images.cpp.txt), painted
// afresh at each size so that a large icon is as sharp as the small one: scaling the 32-pixel
// image up would only blur it. Change both drawings together.
//
//   draw_icon OUTPUT_FOLDER SIZE...   writes OUTPUT_FOLDER/tarnovex-SIZE.png for each size
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cstdio>

namespace {

// A shield-like rounded square with a "T" crossed by an arrow that passes through it, as
// traffic passes through the proxy.
void mark(QPainter& p, double size) {
    QRadialGradient fill(size * 0.35, size * 0.3, size * 0.9);
    fill.setColorAt(0, QColor(80, 150, 230));
    fill.setColorAt(1, QColor(20, 60, 130));
    p.setPen(QPen(QColor(10, 35, 80), size / 32));
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(size * 0.03, size * 0.03, size * 0.94, size * 0.94), size * 0.2,
                      size * 0.2);

    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(static_cast<int>(size * 0.72));
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(0, -size * 0.04, size, size), Qt::AlignCenter, QStringLiteral("T"));

    p.setPen(QPen(QColor(255, 200, 60), size / 12, Qt::SolidLine, Qt::RoundCap));
    double y = size * 0.72;
    p.drawLine(QPointF(size * 0.14, y), QPointF(size * 0.84, y));
    QPainterPath head;
    head.moveTo(size * 0.86, y);
    head.lineTo(size * 0.7, y - size * 0.1);
    head.lineTo(size * 0.7, y + size * 0.1);
    head.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 200, 60));
    p.drawPath(head);
}

bool draw(const QString& file, int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    mark(p, size);
    p.end();
    return image.save(file, "PNG");
}

}  // namespace

int main(int argc, char** argv) {
    // A drawing needs fonts but no screen: the build may run where there is no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: draw_icon OUTPUT_FOLDER SIZE...\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "draw_icon: cannot create %s\n", argv[1]);
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        bool is_number = false;
        const int size = QString::fromLocal8Bit(argv[i]).toInt(&is_number);
        if (!is_number || size < 16 || size > 1024) {
            std::fprintf(stderr, "draw_icon: %s is no icon size (16 to 1024)\n", argv[i]);
            return 2;
        }
        const QString file = folder + QStringLiteral("/tarnovex-%1.png").arg(size);
        if (!draw(file, size)) {
            std::fprintf(stderr, "draw_icon: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
