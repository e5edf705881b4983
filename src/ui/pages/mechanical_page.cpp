/*
 * Builds the unit's mechanical view in one of two arrangements, two columns or a single stack, and
 * fills it from each refresh's inputs. The constructor builds from the expected width, and a
 * resize across the threshold discards the whole widget tree and builds it again. Since a fresh
 * tree holds no readings, the last inputs are kept and replayed through the refresh at the end of
 * a build. A refresh only changes texts, sizes, visibility and the drawing's painter, so it relies
 * on every widget pointer having been set by the latest build.
 */
#include "ui/pages/mechanical_page.h"

#include "common/text.h"
#include "ui/drawings/crossflow.h"
#include "ui/drawings/crossflow_readings.h"
#include "ui/pages/trend_readings.h"
#include "ui/widgets/drawing_readings.h"
#include "ui/widgets/reading_frame.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/page_layout.h"
#include "ui/style/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace talvero {

namespace {

// Positions in cards_. They must match the order in which addCards() pushes the cards, because
// refresh() finds each value label by index.
enum CardIndex { kMode, kTurbine, kGenerator, kChannels, kBearings, kFlow, kCardCount };

constexpr int kCardWidth = 180;
// Compared with the window's width, whereas the choice between one and two columns goes by the
// page's own width.
constexpr int kNarrowWindow = 600;

const QString kShortExplanation = QStringLiteral("Имитация • T1–T8 + статор");
const QString kLongExplanation = QStringLiteral(
    "T1–T8 — подшипники; СТАТОР — отдельная имитационная температура, °C. Пунктирные выноски "
    "отмечают скрытые точки. Геометрия и кинематика 1:5 — демонстрационная модель, не "
    "монтажный чертёж.");

struct Scenario {
    QString title;
    QString text;
};

// The choice depends on the source mode alone. With no default case, a compiler that checks enum
// switches can point out a mode added later; PlainMqtt leaves the switch for the final return, so
// every path returns a value.
Scenario scenarioFor(SourceMode mode) {
    switch (mode) {
    case SourceMode::LocalPreview:
        return {QStringLiteral("Сценарий симуляции"),
                QStringLiteral("Плавный тепловой отклик; при остановке прекращаются поток и "
                               "вращение, напряжения становятся нулевыми.")};
    case SourceMode::NetworkDemo:
        return {QStringLiteral("ИМИТАЦИЯ с Linux • только просмотр"),
                QStringLiteral("Показания поступают с Linux раз в секунду. Органы управления "
                               "здесь отключены; оборудование не подключено.")};
    case SourceMode::PlainMqtt:
        break;
    }
    return {QStringLiteral("Настоящие теги MQTT"),
            QStringLiteral("Только явно привязанные теги. Нет данных или устарели — прочерк. "
                           "Симуляция не подмешивается.")};
}

} // namespace

MechanicalPage::MechanicalPage(const PageContext& context, QWidget* parent)
    : DashboardPage(parent), context_(context) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    // An expected width of 0 (not known) gives the stacked layout; the first resize event builds
    // again if that proves wrong.
    build(context.expectedWidth >= kWideFrom);
}

// With a window 800 high the drawing gets 674 in two columns and 625 in the stack. The limits win
// at the extremes: 600 in two columns would give 474 and is raised to 520, 1100 in the stack would
// give 925 and is cut to 860.
int MechanicalPage::drawingHeight(int windowHeight, bool wide) {
    return std::clamp(windowHeight - (wide ? 126 : 175), 520, 860);
}

// Below 600 the cards are sized to stand two abreast: a window 400 wide gives (400 - 52) / 2 = 174
// each, so a pair with the 8 passed to the flow layout takes 356. The division drops an odd pixel.
int MechanicalPage::cardWidth(int windowWidth) {
    return windowWidth < kNarrowWindow ? (windowWidth - 52) / 2 : kCardWidth;
}

MechanicalPage::Card MechanicalPage::addCard(QWidget* parent, Glyph glyph, const QString& label,
                                             std::optional<TrendReading> trend) {
    QFrame* frame = nullptr;
    if (trend) {
        auto* reading = new ReadingFrame(label, parent);
        // The reading is copied into the handler, as the parameter is gone by the time of a click.
        connect(reading, &ReadingFrame::activated, this, [this, trend = *trend] {
            if (context_.openTrend)
                context_.openTrend(trend);
        });
        frame = reading;
    } else {
        frame = new QFrame(parent);
    }
    frame->setObjectName(QStringLiteral("metric-card"));
    // The rule is tied to the object name because QLabel is itself a QFrame: a bare QFrame
    // selector would also draw the background and border around the labels inside the card.
    frame->setStyleSheet(
        QStringLiteral("QFrame#metric-card { background: %1; border-radius: 12px;"
                       " border: 1px solid %2; }"
                       " QFrame#metric-card:focus { border-color: %3; }")
            .arg(theme::kCard.name(), theme::kPanelBorder.name(), theme::kLive.name()));
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(12, 10, 12, 10);
    column->setSpacing(4);
    auto* top = new QHBoxLayout;
    top->setSpacing(6);
    auto* icon = new QLabel;
    icon->setPixmap(glyphPixmap(glyph, theme::kLive, 14, devicePixelRatioF()));
    top->addWidget(icon);
    auto* caption = textLabel(label, 10, theme::kMuted, QFont::Medium);
    caption->setObjectName(QStringLiteral("metric-label"));
    top->addWidget(caption, 1);
    column->addLayout(top);
    auto* value = textLabel(QString(), 19, theme::kOnSurface, QFont::DemiBold);
    value->setObjectName(QStringLiteral("metric-value"));
    column->addWidget(value);
    // The card keeps its size whatever it reads (one line of value, in the
    // card's width): a new reading then lays out this card alone, where the
    // label's change would have the whole page laid out again on every frame.
    frame->setFixedWidth(kCardWidth);
    // Polishing applies the style sheet first, so that the size hint the height is fixed from
    // already accounts for it.
    frame->ensurePolished();
    frame->setFixedHeight(frame->sizeHint().height());
    return {frame, value};
}

void MechanicalPage::addCards(QWidget* parent) {
    cards_.push_back(addCard(parent, Glyph::Rotation, QStringLiteral("РЕЖИМ МОДЕЛИ")));
    cards_.push_back(
        addCard(parent, Glyph::Speedometer, QStringLiteral("ТУРБИНА"), turbineTrend()));
    cards_.push_back(addCard(parent, Glyph::Bolt, QStringLiteral("ГЕНЕРАТОР"), generatorTrend()));
    cards_.push_back(
        addCard(parent, Glyph::Sliders, QStringLiteral("КАНАЛЫ 1 / 2"), channelsTrend()));
    cards_.push_back(addCard(parent, Glyph::Thermometer, QStringLiteral("ПОДШИПНИКИ")));
    cards_.push_back(addCard(parent, Glyph::Water, QStringLiteral("ПОТОК ИМИТАЦИИ"), flowTrend()));
    // This text is fixed: refresh() leaves the bearings card alone, the temperatures being shown
    // in the drawing.
    cards_[kBearings].value->setText(QStringLiteral("8 температур"));
}

void MechanicalPage::build(bool wide) {
    wide_ = wide;
    // Deletes every widget of the previous layout with it, so the card pointers are dropped here
    // and the other members are assigned anew below. On the first build body_ is null and the
    // delete does nothing.
    delete body_;
    cards_.clear();
    body_ = new QWidget(this);
    layout()->addWidget(body_);

    drawing_ = new DrawingWidget(context_);
    readings_ = new DrawingReadings(drawing_, [this](const TrendReading& reading) {
        if (context_.openTrend)
            context_.openTrend(reading);
    });
    // The new drawing widget has no painter yet. Were the old snapshot kept, drawSnapshot() could
    // find the same picture and return early, leaving the drawing empty.
    drawn_.reset();
    auto* headingWidget = heading(QStringLiteral("01 / МЕХАНИКА"), QStringLiteral("Агрегат ГЭС"),
                                  QStringLiteral("Crossflow • ременная передача 1:5 • генератор"));

    // Built from the top down: each container is in the page before what goes into
    // it, so that a widget joins the page's tree once. (With the application's
    // style sheet every widget moved into another tree has its style set again,
    // its whole subtree with it.) The order in which widgets join is the order of
    // the keyboard focus.
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (wide) {
        // The old diagram area went with the old body. Null also tells refresh() to set the height
        // on the drawing itself.
        diagram_ = nullptr;
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        column->addLayout(row);
        auto* leftWidget = new QWidget;
        leftWidget->setFixedWidth(kCardWidth);
        row->addWidget(leftWidget, 0, Qt::AlignTop);
        auto* left = new QVBoxLayout(leftWidget);
        left->setContentsMargins(0, 0, 0, 0);
        left->setSpacing(0);
        left->addWidget(headingWidget);
        left->addSpacing(8);
        addCards(leftWidget);
        for (const Card& card : cards_) {
            left->addWidget(card.frame);
            left->addSpacing(8);
        }
        // The narrow column has room for the short wording only, so the full one goes into the
        // tooltip; the stacked layout shows it in full.
        auto* explanation = textLabel(kShortExplanation, 11, theme::kMuted);
        explanation->setToolTip(kLongExplanation);
        explanation->setObjectName(QStringLiteral("explanation"));
        left->addWidget(explanation);
        left->addStretch();
        row->addWidget(box(drawing_), 1, Qt::AlignTop);
    } else {
        column->addWidget(headingWidget);
        column->addSpacing(8);
        auto* cardsRow = new QWidget;
        column->addWidget(cardsRow);
        auto* flow = new FlowLayout(cardsRow, 8);
        flow->setContentsMargins(0, 0, 0, 0);
        addCards(cardsRow);
        for (const Card& card : cards_)
            flow->addWidget(card.frame);
        column->addSpacing(8);
        auto* inner = new QWidget;
        column->addWidget(box(inner));
        auto* innerColumn = new QVBoxLayout(inner);
        innerColumn->setContentsMargins(0, 0, 0, 0);
        // The height here, 800 - 175 = 625, is a starting value that the next refresh() replaces
        // with the one for the actual window.
        diagram_ = diagram(drawing_, drawingHeight(800, false), 1100);
        innerColumn->addWidget(diagram_);
        auto* explanation = textLabel(kLongExplanation, 12, theme::kMuted, QFont::Normal, true);
        explanation->setObjectName(QStringLiteral("explanation"));
        innerColumn->addWidget(explanation);
    }
    column->addSpacing(8);

    auto* scenario = new QWidget;
    column->addWidget(box(scenario));
    column->addStretch();
    auto* scenarioColumn = new QVBoxLayout(scenario);
    scenarioColumn->setContentsMargins(0, 0, 0, 0);
    scenarioColumn->setSpacing(6);
    scenarioTitle_ = textLabel(QString(), 14, theme::kOnSurface, QFont::Bold);
    scenarioTitle_->setObjectName(QStringLiteral("scenario-title"));
    scenarioText_ = textLabel(QString(), 12, theme::kMuted, QFont::Normal, true);
    scenarioText_->setObjectName(QStringLiteral("scenario-text"));
    toggle_ = new QPushButton;
    toggle_->setObjectName(QStringLiteral("toggle-running"));
    toggle_->setIconSize(QSize(18, 18));
    connect(toggle_, &QPushButton::clicked, this, [this] {
        // Only the simulation can be operated from here, and only while it is shown.
        if (inputs_ && inputs_->localPreview() && context_.source)
            context_.source->toggleRunning();
    });
    scenarioColumn->addWidget(scenarioTitle_);
    scenarioColumn->addWidget(scenarioText_);
    scenarioColumn->addWidget(toggle_, 0, Qt::AlignLeft);

    // Empty during construction, when the page waits for its first refresh from outside; after a
    // later rebuild this refills the new widgets at once.
    if (inputs_)
        refresh(*inputs_);
}

void MechanicalPage::refresh(const PageInputs& inputs) {
    // When called from build(), `inputs` refers to the value inside inputs_ itself. The assignment
    // is then a self-assignment in place, and the reference stays valid for the rest of the
    // method.
    inputs_ = inputs;
    const PlantSnapshot& s = inputs.snapshot;
    const double turbine = s.turbineRpm();
    const QString rpm = QStringLiteral(" об/мин");

    QString mode = QStringLiteral("Нет данных");
    // A turbine speed that is not finite counts as no data whatever the running flag says.
    if (std::isfinite(turbine))
        mode = s.running ? QStringLiteral("Вращение") : QStringLiteral("Остановлен");
    cards_[kMode].value->setText(mode);
    cards_[kTurbine].value->setText(number(0, turbine) + rpm);
    cards_[kGenerator].value->setText(number(0, s.generatorRpm()) + rpm);
    cards_[kChannels].value->setText(number(1, s.channel1OpenPct) + QStringLiteral(" / ") +
                                     number(1, s.channel2OpenPct) + QStringLiteral(" %"));
    cards_[kFlow].value->setText(number(2, inputs.flow) + QStringLiteral(" м³/с"));
    cards_[kFlow].frame->setVisible(inputs.mode == SourceMode::NetworkDemo);

    // The qualified name is needed: the local variable is already in scope in its own initializer
    // and hides the method.
    const int cardWidth = MechanicalPage::cardWidth(inputs.windowSize.width());
    // In two columns the cards keep the fixed width from addCard(), which matches their column.
    if (!wide_)
        for (const Card& card : cards_)
            card.frame->setFixedWidth(cardWidth);

    const int height = drawingHeight(inputs.windowSize.height(), wide_);
    if (diagram_)
        diagram_->setDrawingHeight(height);
    else
        drawing_->setFixedHeight(height);
    // Captures its own copy of the snapshot and works the areas out for the size it is given, so
    // they follow the drawing through a resize without another refresh. It is replaced on every
    // refresh, even when the drawing below is left as it is.
    readings_->setLocate([snapshot = s](const QSizeF& size) {
        std::vector<DrawnReading> drawn;
        for (const CrossflowReading& reading : crossflowReadings(snapshot, size))
            drawn.push_back({reading.rect, reading.kind == CrossflowReading::Kind::Callout
                                               ? calloutTrend(reading.index)
                                               : channelTrend(reading.index)});
        return drawn;
    });
    drawSnapshot<MechanicalPainter>(drawing_, drawn_, s);

    const Scenario scenario = scenarioFor(inputs.mode);
    scenarioTitle_->setText(scenario.title);
    scenarioText_->setText(scenario.text);
    toggle_->setText(s.running ? QStringLiteral("Имитация: остановить агрегат")
                               : QStringLiteral("Имитация: запустить агрегат"));
    // The icon is made again only when the state flips. A new button has no such property, and an
    // invalid variant differs from both true and false, so the first refresh always sets the icon.
    if (toggle_->property("running") != QVariant(s.running)) {
        toggle_->setProperty("running", s.running);
        toggle_->setIcon(glyphIcon(s.running ? Glyph::Pause : Glyph::Play, theme::kLive, 18));
    }
    toggle_->setEnabled(inputs.localPreview());
}

void MechanicalPage::resizeEvent(QResizeEvent* event) {
    DashboardPage::resizeEvent(event);
    // 1049 gives the stack and 1050 two columns. A resize that stays on one side of the threshold
    // keeps the widgets and is left to the layouts.
    const bool wide = event->size().width() >= kWideFrom;
    if (wide != wide_)
        build(wide);
}

} // namespace talvero
