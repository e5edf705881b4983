/*
 * Builds the whole page once in the constructor and afterwards only updates it: refresh() writes
 * each snapshot into the labels, icons and buttons whose pointers are kept in low_, high_ and
 * devices_. Control leaves the page by two callbacks, a phase row handing its trend to the
 * context's openTrend and a device button asking the context's source to toggle a switch. The
 * button's callback reads inputs_, the copy taken by the last refresh(), so a click before the
 * first refresh does nothing. The page width alone decides, in resizeEvent(), whether the bus
 * panels are stacked or side by side.
 */
#include "ui/pages/electrical_page.h"

#include "common/text.h"
#include "ui/drawings/schematics.h"
#include "ui/pages/trend_readings.h"
#include "ui/style/theme.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/page_layout.h"
#include "ui/widgets/reading_frame.h"
#include "ui/widgets/tabular_label.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>

namespace talvero {

namespace {

// Indexed by phase in the same order as kPhaseLabels and the values of phaseVoltages(); changing
// the order in one place means changing it in all three.
const QColor kPhaseColours[3] = {QColor(0xFF, 0xEB, 0x3B), QColor(0x69, 0xF0, 0xAE),
                                 QColor(0xFF, 0x52, 0x52)};

// Takes its two colours from the theme entries that refresh() also uses for the switch cards. The
// gap between the entries is made of non-breaking spaces because rich text collapses ordinary
// ones.
QLabel* legend() {
    auto* label = new QLabel;
    label->setFont(theme::font(12));
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    label->setText(QStringLiteral("<span style=\"color:%1\">● Яркие фазные линии: под напряжением"
                                  "</span>&nbsp;&nbsp;&nbsp;&nbsp;<span style=\"color:%2\">○ "
                                  "Приглушённые фазные линии: без напряжения</span>")
                       .arg(theme::kLive.name(), theme::kMuted.name()));
    label->setObjectName(QStringLiteral("legend"));
    return label;
}

} // namespace

// Everything refresh() and resizeEvent() touch has to exist when this returns, since they use the
// stored pointers without a null test. Sections appear on the page in the order they are added to
// the column.
ElectricalPage::ElectricalPage(const PageContext& context, QWidget* parent)
    : DashboardPage(parent), context_(context) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(heading(QStringLiteral("02 / ЭЛЕКТРИКА"),
                              QStringLiteral("Электрическая мнемосхема"),
                              QStringLiteral("Демонстрационная топология • не утверждённая схема "
                                             "установки")));

    auto* diagramPanel = new QWidget;
    auto* diagramColumn = new QVBoxLayout(diagramPanel);
    diagramColumn->setContentsMargins(0, 0, 0, 0);
    diagramColumn->setSpacing(8);
    diagramColumn->addWidget(
        textLabel(QStringLiteral("ТРЁХФАЗНАЯ СХЕМА  /  A → B → C  /  0,4 → 10 кВ"), 11,
                  theme::kMuted, QFont::DemiBold));
    // Built from the member context_, which lives as long as the page, not from the constructor's
    // parameter.
    drawing_ = new DrawingWidget(context_);
    diagram_ = diagram(drawing_, kDiagramHeight);
    diagramColumn->addWidget(diagram_);
    diagramColumn->addWidget(legend());
    column->addWidget(box(diagramPanel));

    auto* busesWidget = new QWidget;
    // Starts stacked. resizeEvent() later turns this same layout around, so the panels and their
    // labels are never rebuilt.
    buses_ = new QBoxLayout(QBoxLayout::TopToBottom, busesWidget);
    buses_->setContentsMargins(0, 0, 0, 0);
    buses_->setSpacing(8);
    // The equal stretch factors let both panels share the width evenly once they stand side by
    // side.
    buses_->addWidget(busPanel(false, low_), 1);
    buses_->addWidget(busPanel(true, high_), 1);
    column->addWidget(busesWidget);

    column->addWidget(
        textLabel(QStringLiteral("Коммутационные аппараты / управление только моделью"), 14,
                  theme::kOnSurface, QFont::Bold, true));
    auto* devicesWidget = new QWidget;
    auto* flow = new FlowLayout(devicesWidget, 8);
    flow->setContentsMargins(0, 0, 0, 0);
    // deviceCard(i) fills devices_[i], so the label table must not have more entries than that
    // array has slots.
    for (int i = 0; i < int(switchLabels.size()); ++i)
        flow->addWidget(deviceCard(i));
    column->addWidget(devicesWidget);

    column->addWidget(textLabel(QStringLiteral("Внешняя сеть и обратное питание не моделируются. "
                                               "Разъединители переключаются только в учебной "
                                               "модели."),
                                12, theme::kMuted, QFont::Normal, true));
    // Takes up spare height at the bottom, so the sections above are not pulled apart on a tall
    // page.
    column->addStretch();
}

// Both buses deliver plain volts; only the high one is scaled here. For example, 5773.5 with high
// set is formatted as 5.7735 in kV, while 230.9 on the low bus stays in V.
QString ElectricalPage::voltageText(double volts, bool high) {
    return high ? number(3, volts / 1000) + QStringLiteral(" кВ")
                : number(1, volts) + QStringLiteral(" В");
}

// Returns the finished panel and leaves pointers to its three value labels in the caller's struct.
// Those pointers do not own the labels; the widget tree does.
QWidget* ElectricalPage::busPanel(bool high, BusPanel& panel) {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(textLabel(high ? QStringLiteral("ШИНА 10 кВ") : QStringLiteral("ШИНА 0,4 кВ"),
                                15, theme::kOnSurface, QFont::Bold));
    column->addWidget(textLabel(high ? QStringLiteral("UAB ном. 10 кВ · UA/UB/UC относительно N₁₀ "
                                                      "модели")
                                     : QStringLiteral("UAB ном. 400 В · UA/UB/UC относительно "
                                                      "N₀,₄ модели"),
                                12, theme::kMuted, QFont::Normal, true));
    QFont valueFont = theme::font(23, QFont::DemiBold);
    valueFont.setStyleHint(QFont::SansSerif);
    for (int i = 0; i < 3; ++i) {
        // The whole row opens the phase voltage's trend.
        const TrendReading trend = busTrend(high, i);
        auto* reading = new ReadingFrame(trend.title);
        reading->setObjectName(QStringLiteral("bus-reading"));
        connect(reading, &ReadingFrame::activated, this, [this, trend] {
            if (context_.openTrend)
                context_.openTrend(trend);
        });
        auto* row = new QHBoxLayout(reading);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(10);
        auto* bar = new QWidget;
        bar->setFixedSize(4, 28);
        // A plain widget paints its palette's Window colour only with this switched on; without it
        // the bar would stay invisible.
        bar->setAutoFillBackground(true);
        QPalette barPalette = bar->palette();
        barPalette.setColor(QPalette::Window, kPhaseColours[i]);
        bar->setPalette(barPalette);
        row->addWidget(bar);
        row->addWidget(textLabel(QString::fromLatin1(kPhaseLabels[i]), 13, theme::kOnSurface,
                                 QFont::DemiBold));
        row->addStretch();
        // Tabular figures: a changing reading keeps its width and its point in place.
        auto* value = new TabularLabel;
        value->setFont(valueFont);
        value->setStyleSheet(theme::colourStyle(theme::kOnSurface));
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // Gives names such as "voltage-high-b" for the second phase of the high bus, so each of
        // the six labels can be found on its own.
        value->setObjectName(QStringLiteral("voltage-%1-%2")
                                 .arg(high ? QStringLiteral("high") : QStringLiteral("low"))
                                 .arg(QChar(u'a' + i)));
        // The slot refresh() writes to, under the same phase index.
        panel.values[i] = value;
        row->addWidget(value);
        column->addWidget(reading);
    }
    auto* note = textLabel(high ? QStringLiteral("N₁₀ — отдельная опора измерений модели")
                                : QStringLiteral("N₀,₄ — опора измерений модели"),
                           12, theme::kNote, QFont::Normal, true);
    column->addWidget(note);
    column->addWidget(textLabel(QStringLiteral("Фазные напряжения: Uф ≈ Uлинейное / √3. Цвета ЖЗК "
                                               "— оформление по пожеланию пользователя."),
                                11, theme::kNote, QFont::Normal, true));
    return box(content);
}

// Creates the card for one entry of switchLabels and stores its changing parts in devices_[index].
// Icon, status and button text stay blank until the first refresh().
QWidget* ElectricalPage::deviceCard(int index) {
    const auto& entry = switchLabels[index];
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("device-card"));
    // The rule is tied to the object name because QLabel derives from QFrame: a bare QFrame rule
    // would also draw the border and background around every label in the card.
    frame->setStyleSheet(QStringLiteral("QFrame#device-card { background: %1; border-radius: 12px;"
                                        " border: 1px solid %2; }")
                             .arg(theme::kCard.name(), theme::kPanelBorder.name()));
    frame->setFixedWidth(kDeviceCardWidth);
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(14, 12, 14, 12);
    column->setSpacing(8);
    column->addWidget(textLabel(QString::fromLatin1(entry.id) + QStringLiteral(" · ") +
                                    QString::fromUtf8(entry.label),
                                13, theme::kOnSurface, QFont::DemiBold, true));
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(6);
    DeviceCard& card = devices_[index];
    card.icon = new QLabel;
    card.status = new QLabel;
    card.status->setFont(theme::font(12, QFont::DemiBold));
    card.status->setObjectName(QStringLiteral("status-") + QString::fromLatin1(entry.id));
    statusRow->addWidget(card.icon);
    statusRow->addWidget(card.status, 1);
    column->addLayout(statusRow);
    card.button = new QPushButton;
    card.button->setObjectName(QStringLiteral("switch-") + QString::fromLatin1(entry.id));
    const QString id = QString::fromLatin1(entry.id);
    // The condition is checked at the moment of the click, against the latest inputs. Nothing on
    // the card changes here; a new switch state becomes visible only through a later refresh().
    connect(card.button, &QPushButton::clicked, this, [this, id] {
        if (inputs_ && inputs_->localPreview() && context_.source)
            context_.source->toggleSwitch(id);
    });
    column->addWidget(card.button, 0, Qt::AlignLeft);
    return frame;
}

void ElectricalPage::refresh(const PageInputs& inputs) {
    // Kept for the device buttons, which need to know between refreshes whether the local preview
    // is shown.
    inputs_ = inputs;
    const PlantSnapshot& s = inputs.snapshot;
    drawSnapshot<ElectricalPainter>(drawing_, drawn_, s);

    for (bool high : {false, true}) {
        const Voltages values = s.phaseVoltages(high);
        BusPanel& panel = high ? high_ : low_;
        for (int i = 0; i < 3; ++i)
            panel.values[i]->setText(voltageText(values[i], high));
    }

    for (int i = 0; i < int(switchLabels.size()); ++i) {
        const QString id = QString::fromLatin1(switchLabels[i].id);
        const bool on = s.closed(id);
        const bool known = s.switchKnown(id);
        const QColor colour = on ? theme::kLive : theme::kMuted;
        DeviceCard& card = devices_[i];
        // Unknown is tested before on, here and in the status text, so an unknown switch gets the
        // question mark whatever closed() returned.
        const Glyph glyph = !known ? Glyph::Question : on ? Glyph::Link : Glyph::LinkOff;
        // A new pixmap lays the whole page out again: only when the icon changes.
        const QString icon = QStringLiteral("%1/%2").arg(int(glyph)).arg(colour.name());
        // The property is unset on a new label and so differs from any text, which makes the first
        // refresh set the pixmap.
        if (card.icon->property("glyph") != icon) {
            card.icon->setProperty("glyph", icon);
            card.icon->setPixmap(glyphPixmap(glyph, colour, 16, devicePixelRatioF()));
        }
        card.status->setText(!known ? QStringLiteral("НЕИЗВЕСТНО")
                             : on   ? QStringLiteral("ВКЛЮЧЕНО")
                                    : QStringLiteral("ОТКЛЮЧЕНО"));
        // Restyling re-polishes the label: only when the colour actually changes.
        const QString style = theme::colourStyle(colour);
        if (card.status->styleSheet() != style)
            card.status->setStyleSheet(style);
        // The button names the action, not the state: a closed switch offers to open, an open one
        // to close.
        card.button->setText(QStringLiteral("Имитация: ") +
                             (on ? QStringLiteral("отключить") : QStringLiteral("включить")));
        // Same condition as in the click handler, so outside the local preview the button is
        // greyed out as well as without effect.
        card.button->setEnabled(inputs.localPreview());
    }
}

// Asks the layout itself, so there is no separate flag that could fall out of step with it.
bool ElectricalPage::busesSideBySide() const {
    return buses_->direction() == QBoxLayout::LeftToRight;
}

void ElectricalPage::resizeEvent(QResizeEvent* event) {
    DashboardPage::resizeEvent(event);
    // The limit itself counts as wide: 700 puts the panels side by side, 699 stacks them. Setting
    // the direction already in use changes nothing, so this can run on every resize.
    buses_->setDirection(event->size().width() >= kBusesSideBySideFrom ? QBoxLayout::LeftToRight
                                                                       : QBoxLayout::TopToBottom);
}

} // namespace talvero
