#include "ui/shell/navigation_destination.h"

#include "ui/shell/auto_hide_navigation.h"
#include "ui/style/theme.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

namespace talvero {

namespace {

// A destination: the icon, a pixel, then the label, centred as a block.
constexpr int kIconSize = 20;
constexpr int kIconGap = 1;
constexpr int kLabelPadding = 4; // left and right
constexpr int kLabelMargin = 1;  // top and bottom
// Label sizes, largest first: the bar takes the first at which every label fits.
constexpr std::array<int, 3> kLabelSizes{theme::kNavigationLabelPx, 10, 9};

QFont labelFontOfSize(int pixelSize) {
    return theme::font(pixelSize, QFont::Medium);
}

// `label` broken between words into lines no wider than `width`; none when a
// word alone is wider.
std::optional<QStringList> wrapWords(const QString& label, const QFontMetricsF& metrics,
                                     double width) {
    QStringList lines;
    QString line;
    for (const QString& word : label.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (metrics.horizontalAdvance(word) > width)
            return std::nullopt;
        const QString joined = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
        if (line.isEmpty() || metrics.horizontalAdvance(joined) <= width) {
            line = joined;
        } else {
            lines << line;
            line = word;
        }
    }
    if (!line.isEmpty())
        lines << line;
    return lines;
}

} // namespace

void NavigationDestination::setLabelLayout(const QFont& font, const QStringList& lines) {
    if (font == labelFont_ && lines == labelLines_)
        return;
    labelFont_ = font;
    labelLines_ = lines;
    update();
}

QRect NavigationDestination::labelRect() const {
    return rect().adjusted(kLabelPadding, kLabelMargin + kIconSize + kIconGap, -kLabelPadding,
                           -kLabelMargin);
}

QSize NavigationDestination::sizeHint() const {
    const QFontMetricsF metrics(labelFontOfSize(kLabelSizes.front()));
    return QSize(static_cast<int>(std::ceil(metrics.horizontalAdvance(text()))) + 24,
                 AutoHideNavigation::kBarHeight - 6);
}

QSize NavigationDestination::minimumSizeHint() const {
    // The bar fits the labels to whatever width it has.
    return QSize(kIconSize + 2 * kLabelPadding, kIconSize + 2 * kLabelMargin);
}

void NavigationDestination::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionToolButton option;
    initStyleOption(&option);
    // The style draws the panel (hover, selection, focus frame); icon and label follow.
    option.text.clear();
    option.icon = QIcon();
    painter.drawComplexControl(QStyle::CC_ToolButton, option);

    const QStringList lines = labelLines_.isEmpty() ? QStringList{text()} : labelLines_;
    const QFont font = labelLines_.isEmpty() ? labelFontOfSize(kLabelSizes.front()) : labelFont_;
    const double lineHeight = QFontMetricsF(font).lineSpacing();
    const double block = kIconSize + kIconGap + lineHeight * lines.size();
    const double top = std::max<double>(kLabelMargin, (height() - block) / 2);
    icon().paint(&painter,
                 QRect((width() - kIconSize) / 2, static_cast<int>(top), kIconSize, kIconSize));
    painter.setFont(font);
    painter.setPen(isChecked() ? theme::kLive : theme::kMuted);
    double y = top + kIconSize + kIconGap;
    for (const QString& line : lines) {
        painter.drawText(QRectF(kLabelPadding, y, width() - 2 * kLabelPadding, lineHeight),
                         Qt::AlignHCenter | Qt::AlignTop, line);
        y += lineHeight;
    }
}

void fitLabels(std::span<NavigationDestination* const> destinations) {
    const int count = static_cast<int>(destinations.size());
    // One size for all labels, the largest at which each fits its destination
    // whole, wrapped between words where needed.
    std::vector<QStringList> lines(count);
    for (int size : kLabelSizes) {
        const QFontMetricsF metrics(labelFontOfSize(size));
        bool fits = true;
        for (int i = 0; i < count && fits; ++i) {
            const QRect area = destinations[i]->labelRect();
            const auto wrapped = wrapWords(destinations[i]->text(), metrics, area.width());
            fits = wrapped && metrics.lineSpacing() * wrapped->size() <= area.height();
            if (fits)
                lines[i] = *wrapped;
        }
        if (fits) {
            for (int i = 0; i < count; ++i)
                destinations[i]->setLabelLayout(labelFontOfSize(size), lines[i]);
            return;
        }
    }
    // Narrower than any window the client is meant for: the smallest size, each
    // label on one line, elided.
    const QFont smallest = labelFontOfSize(kLabelSizes.back());
    const QFontMetricsF metrics(smallest);
    for (NavigationDestination* destination : destinations)
        destination->setLabelLayout(
            smallest, {metrics.elidedText(destination->text(), Qt::ElideRight,
                                          destination->labelRect().width())});
}

NavigationShadow::NavigationShadow(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("navigation-shadow"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
}

void NavigationShadow::setOpacity(double opacity) {
    if (opacity == opacity_)
        return;
    opacity_ = opacity;
    update();
}

void NavigationShadow::paintEvent(QPaintEvent*) {
    const double ratio = devicePixelRatioF();
    if (image_.size() != size() * ratio || image_.devicePixelRatio() != ratio)
        image_ = render(size(), ratio);
    QPainter painter(this);
    painter.setOpacity(opacity_);
    painter.drawImage(0, 0, image_);
}

QImage NavigationShadow::render(QSize size, double ratio) {
    // Material elevation 12, roughly: the outline lowered a little (the light
    // comes from above), its coverage falling off smoothly with the distance.
    constexpr double kRadius = 16;
    constexpr double kDrop = 4;
    constexpr double kBlur = 14; // from full shadow to none
    constexpr double kDarkest = 0.42;
    QImage image(size * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    const double halfW = size.width() / 2.0 - kSpread;
    const double halfH = size.height() / 2.0 - kSpread;
    const double cx = size.width() / 2.0;
    const double cy = size.height() / 2.0 + kDrop;
    const auto pixel = [](double t) {
        const double alpha = kDarkest * (1 - t * t * (3 - 2 * t));
        return qRgba(0, 0, 0, static_cast<int>(std::lround(alpha * 255)));
    };
    // Most of the image lies under the bar (full shadow) or beyond the blur (none).
    const QRgb full = pixel(0);
    const QRgb none = pixel(1);
    // The horizontal offsets are the same on every row.
    std::vector<double> offsets(image.width());
    for (int column = 0; column < image.width(); ++column)
        offsets[column] = std::abs((column + 0.5) / ratio - cx) - (halfW - kRadius);
    for (int row = 0; row < image.height(); ++row) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(row));
        const double qy = std::abs((row + 0.5) / ratio - cy) - (halfH - kRadius);
        for (int column = 0; column < image.width(); ++column) {
            // Signed distance from the rounded rectangle, outside positive. Only
            // beside a corner are both offsets positive; elsewhere the distance to
            // the nearer edge is the larger offset, the same number the square root
            // of one square gives, for a fraction of its cost.
            const double qx = offsets[column];
            const double outside =
                (qx > 0 && qy > 0 ? std::hypot(qx, qy) : std::max(qx, qy)) - kRadius;
            const double t = std::clamp(outside / kBlur + 0.25, 0.0, 1.0);
            line[column] = t == 0 ? full : t == 1 ? none : pixel(t);
        }
    }
    return image;
}

} // namespace talvero
