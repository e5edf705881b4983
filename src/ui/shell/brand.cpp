#include "ui/shell/brand.h"

#include <QImageReader>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QVariantAnimation>
#include <algorithm>
#include <cstring>

namespace talvero {

namespace {

constexpr int kWordmarkHeight = 34;
constexpr int kGap = 5;
constexpr int kScadaPx = 19;
constexpr int kScadaRightInset = 3;
const QColor kScadaColour{0xD2, 0xE6, 0xEB};

double clamp01(double x) {
    return std::clamp(x, 0.0, 1.0);
}

QFont scadaFont(double letterSpacing) {
    // "OpenGOST" where it is installed; the client's own family otherwise.
    QFont font;
    font.setFamilies({QStringLiteral("OpenGOST"), QStringLiteral("Inter")});
    font.setPixelSize(kScadaPx);
    font.setWeight(QFont::Light);
    font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    return font;
}

// Read as the PNG it is: a reader left to guess the format first loads every
// image format plugin installed (GIF, ICO, JPEG, ...) to ask whether it is theirs.
QImage wordmarkImage() {
    QImageReader reader(QStringLiteral(":/assets/brand/wordmark.png"), "png");
    reader.setAutoDetectImageFormat(false);
    return reader.read();
}

bool sameStops(const std::array<GlintStop, 5>& a, const std::array<GlintStop, 5>& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].position != b[i].position || a[i].colour != b[i].colour)
            return false;
    return true;
}

} // namespace

std::array<GlintStop, 5> glintStops(double v) {
    const double a = clamp01((v - 0.75) / 0.24);
    const double s = 3 * a - 1;
    return {{{0.0, kBrandRed},
             {clamp01(s - 0.1), kBrandRed},
             {clamp01(s), Qt::white},
             {clamp01(s + 0.1), kBrandRed},
             {1.0, kBrandRed}}};
}

QImage wordmarkAt(const QImage& wordmark, const QSize& size) {
    QImage result(size, QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRect(QPoint(0, 0), size), wordmark);
    return result;
}

void applyGlint(QImage& image, double v) {
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    const auto stops = glintStops(v);
    // A band squeezed to nothing at either end leaves no white to draw; the
    // raster engine would otherwise still paint one white column there.
    if (stops[1].position == stops[3].position) {
        painter.fillRect(image.rect(), kBrandRed);
        return;
    }
    const double w = image.width();
    const double h = image.height();
    QLinearGradient gradient(QPointF(0, h * (1 - 0.35) / 2), QPointF(w, h * (1 + 0.35) / 2));
    for (const GlintStop& stop : stops)
        gradient.setColorAt(stop.position, stop.colour);
    painter.fillRect(image.rect(), gradient);
}

QImage glintedWordmark(const QImage& wordmark, const QSize& size, double v) {
    QImage result = wordmarkAt(wordmark, size);
    applyGlint(result, v);
    return result;
}

Brand::Brand(QWidget* parent)
    : QWidget(parent), wordmark_(wordmarkImage()), controller_(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("brand"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // It paints the header's background itself: a frame of the sweep then
    // repaints the wordmark alone, not the shell behind it as well.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFixedSize(sizeHint());
    controller_->setStartValue(0.0);
    controller_->setEndValue(1.0);
    controller_->setDuration(kGlintPeriodMs);
    controller_->setLoopCount(-1);
    connect(controller_, &QVariantAnimation::valueChanged, this, &Brand::onTick);
    painted_ = glintStops(0);
    controller_->start();
}

QSize Brand::sizeHint() const {
    const int text = QFontMetrics(scadaFont(7.5)).height();
    return QSize(kWidth, kWordmarkHeight + kGap + text);
}

double Brand::glintValue() const {
    return controller_->currentValue().toDouble();
}

QRect Brand::wordmarkRect() const {
    if (wordmark_.isNull())
        return QRect(0, 0, kWidth, kWordmarkHeight);
    const int w = std::min(kWidth, wordmark_.width() * kWordmarkHeight / wordmark_.height());
    return QRect(kWidth - w, 0, w, kWordmarkHeight);
}

void Brand::onTick() {
    // For three quarters of every cycle the mask does not change: repaint only
    // while the band moves, so a steady screen stays still.
    auto stops = glintStops(glintValue());
    // A band squeezed to nothing at either end paints plain red, as before it
    // enters: the mark looks the same, so it is not repainted.
    if (stops[1].position == stops[3].position)
        stops = glintStops(0);
    if (sameStops(stops, painted_))
        return;
    painted_ = stops;
    update(wordmarkRect());
}

const QImage& Brand::glinted(const QSize& target, double dpr, double v) {
    auto stops = glintStops(v);
    if (stops[1].position == stops[3].position)
        stops = glintStops(0); // squeezed to nothing: plain red, as before it enters
    if (mark_.size() != target || mark_.devicePixelRatio() != dpr) {
        // Scaled once per size; each frame of the sweep then only recolours.
        mark_ = wordmarkAt(
            wordmark_.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation), target);
        mark_.setDevicePixelRatio(dpr);
        applied_.reset();
    }
    if (!applied_ || !sameStops(*applied_, stops)) {
        // Recoloured in place: the mask (SourceIn, opaque colours) keeps each
        // pixel's alpha and takes its colour from the mask alone, so the image
        // of the last frame recoloured gives the pixels of a new one. Its pixels
        // are taken as they are: its own ratio would scale the mask's geometry.
        QImage pixels(mark_.bits(), mark_.width(), mark_.height(), mark_.bytesPerLine(),
                      mark_.format());
        applyGlint(pixels, v);
        applied_ = stops;
    }
    return mark_;
}

void Brand::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    // Under the brand the header shows the window's plain background.
    painter.fillRect(event->rect(), palette().window());
    const QRect mark = wordmarkRect();
    if (!wordmark_.isNull() && event->rect().intersects(mark)) {
        const qreal dpr = devicePixelRatioF();
        painter.drawImage(mark.topLeft(), glinted(mark.size() * dpr, dpr, glintValue()));
    }
    // The sweep repaints only the wordmark, above the word.
    if (event->rect().bottom() < kWordmarkHeight)
        return;

    // "SCAD" widely spaced, then "A" with little spacing, so that no wide gap
    // trails the last letter and the word ends flush right.
    const QFont wide = scadaFont(7.5);
    const QFont tight = scadaFont(1.2);
    const QString head = QStringLiteral("SCAD");
    const QString tail = QStringLiteral("A");
    const int headWidth = QFontMetrics(wide).horizontalAdvance(head);
    const int tailWidth = QFontMetrics(tight).horizontalAdvance(tail);
    const int baseline = kWordmarkHeight + kGap + QFontMetrics(wide).ascent();
    int x = width() - kScadaRightInset - tailWidth - headWidth;
    painter.setPen(kScadaColour);
    painter.setFont(wide);
    painter.drawText(QPoint(x, baseline), head);
    painter.setFont(tight);
    painter.drawText(QPoint(x + headWidth, baseline), tail);
}

} // namespace talvero
