#pragma once
// An on/off switch with its caption: a check box drawn as a track with a
// knob, so that it reads as a setting rather than an item to tick. Keyboard,
// accessibility and signals are the check box's.

#include <QCheckBox>

namespace talvero {

class SwitchBox : public QCheckBox {
    Q_OBJECT
public:
    static constexpr int kTrackWidth = 36;
    static constexpr int kTrackHeight = 20;
    static constexpr int kGap = 10;

    explicit SwitchBox(const QString& text, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& point) const override;
};

} // namespace talvero
