#pragma once
// The animated product mark at the left of the page host's header: the
// TALVERO wordmark with a white glint sweeping over it once every ten seconds,
// and the word SCADA in wide letter spacing beneath it. No inputs, no interaction.

#include <QColor>
#include <QImage>
#include <QWidget>
#include <array>
#include <optional>

class QVariantAnimation;

namespace talvero {

inline const QColor kBrandRed{0xF2, 0x1D, 0x29};

struct GlintStop {
    double position; // 0 to 1 along the gradient
    QColor colour;
};

// The five colour stops of the glint mask at controller value v (0 to 1): plain
// red until v = 0.75, then a white band crossing the image until v = 0.99.
std::array<GlintStop, 5> glintStops(double v);

// The wordmark scaled to `size`, every opaque pixel recoloured by the glint
// mask at v (the gradient runs from (-1, -0.35) to (1, 0.35) in coordinates
// where the image spans -1 to 1 on both axes).
QImage glintedWordmark(const QImage& wordmark, const QSize& size, double v);
// The two steps of glintedWordmark: the wordmark drawn at `size` onto a
// transparent premultiplied image, then recoloured in place by the mask at v.
QImage wordmarkAt(const QImage& wordmark, const QSize& size);
void applyGlint(QImage& image, double v);

class Brand : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 245;
    static constexpr int kGlintPeriodMs = 10000;

    explicit Brand(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    double glintValue() const;
    QRect wordmarkRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void onTick();
    // The wordmark at `target` device pixels (at `dpr`) as the glint shows it at v.
    const QImage& glinted(const QSize& target, double dpr, double v);

    QImage wordmark_;
    // The wordmark at the painted size as last glinted (kept, not made anew),
    // and the stops it was glinted with.
    QImage mark_;
    std::optional<std::array<GlintStop, 5>> applied_;
    QVariantAnimation* controller_;
    std::array<GlintStop, 5> painted_{};
};

} // namespace talvero
