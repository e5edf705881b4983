/*
 * Builds the controls that pages are assembled from: buttons, labels, wrapping rows, a progress
 * bar, cards, switches and a collapsible group. The free functions return widgets without a
 * parent, so the caller must put each one into a layout or under a parent that will own it. The
 * composite controls use the same functions: a switch line joins two labels with a painted toggle,
 * and the group drives its content from a checkable text button. Operator input travels through
 * clicked(), while the setters change state without emitting it, so showing a value never looks
 * like a press.
 */
#include "ui/widgets/controls.h"

#include "ui/style/theme.h"
#include "ui/widgets/page_layout.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace talvero {

namespace {

const char* kindName(ButtonKind kind) {
    switch (kind) {
    case ButtonKind::Filled:
        return "filled";
    case ButtonKind::Tonal:
        return "tonal";
    case ButtonKind::Outlined:
        return "outlined";
    case ButtonKind::Text:
        return "text";
    }
    // The switch covers each kind; this return serves a value outside the enumerators, so the
    // function has a result on every path.
    return "outlined";
}

QColor iconColour(ButtonKind kind) {
    // On a filled button the icon takes the button's text tone.
    return kind == ButtonKind::Filled ? QColor(0x00, 0x38, 0x2E) : theme::kLive;
}

// A button of a page. Outside a dialog Qt lets only Space press a focused
// button; an operator expects Enter to press it too. Auto-default stays off so
// that a dialog's Enter is never taken by a page button's default frame.
class PageButton : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    // A plain Enter goes through click(), so it has the effect of a mouse press, including
    // flipping a checkable button such as the group header, and does nothing on a disabled one.
    // Returning early leaves the event accepted, so it does not travel on to the parent. Enter
    // with a modifier, or on an auto-default button, is left to QPushButton.
    void keyPressEvent(QKeyEvent* event) override {
        const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
        if (enter && event->modifiers() == Qt::NoModifier && !autoDefault()) {
            click();
            return;
        }
        QPushButton::keyPressEvent(event);
    }
};

} // namespace

QPushButton* makeButton(const QString& label, ButtonKind kind, std::optional<Glyph> glyph) {
    auto* button = new PageButton(label);
    // Style sheet property selectors are evaluated when the widget is polished, so the kind is set
    // here, before the button is first shown; changing it later would need a repolish.
    button->setProperty("kind", kindName(kind));
    if (glyph) {
        button->setIcon(glyphIcon(*glyph, iconColour(kind), 18));
        button->setIconSize(QSize(18, 18));
    }
    // Set explicitly because Qt otherwise treats a push button inside a QDialog as auto-default,
    // and the Enter branch of PageButton would then be skipped.
    button->setAutoDefault(false);
    return button;
}

QLabel* lineLabel(const QColor& colour, int pixelSize, int weight, bool selectable) {
    auto* label = new QLabel;
    label->setFont(theme::font(pixelSize, static_cast<QFont::Weight>(weight)));
    label->setStyleSheet(theme::colourStyle(colour));
    label->setWordWrap(true);
    // Plain text keeps characters such as < and & literal; with automatic detection a changing
    // value could be rendered as markup.
    label->setTextFormat(Qt::PlainText);
    if (selectable)
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QWidget* flowRow(std::initializer_list<QWidget*> widgets, int topMargin) {
    auto* line = new QWidget;
    auto* flow = new FlowLayout(line, 8);
    // Only the top margin is adjustable; the sides stay at zero so that the row lines up with its
    // neighbours in a column.
    flow->setContentsMargins(0, topMargin, 0, 0);
    for (QWidget* widget : widgets)
        flow->addWidget(widget);
    return line;
}

QProgressBar* busyBar() {
    auto* bar = new QProgressBar;
    bar->setRange(0, 0); // indeterminate
    bar->setTextVisible(false);
    bar->setFixedHeight(4);
    // An explicitly hidden widget stays hidden when its parent is shown, so the bar appears only
    // after the caller shows it.
    bar->hide();
    return bar;
}

// The label must already sit under a parent. The text is stored even when it is empty and the
// label hidden, so text() stays reliable for comparisons. Visibility is judged relative to the
// parent, because isVisible() would be false for every label of a page that is not on screen.
void showText(QLabel* label, const QString& text) {
    label->setText(text);
    const bool shown = !text.isEmpty();
    // Showing a label that has no parent yet would open it as a window of its own.
    Q_ASSERT(label->parentWidget());
    if (label->parentWidget() && label->isVisibleTo(label->parentWidget()) != shown)
        label->setVisible(shown);
}

Card::Card(const QString& title, QWidget* parent) : QFrame(parent), title_(title) {
    setObjectName(QStringLiteral("admin-card"));
    // Matched by a property, so that a card may carry an object name of its own.
    setProperty("card", true);
    // A widget's style sheet also reaches its descendants, and QLabel is itself a QFrame. The
    // property selector keeps the border and background off the labels inside the card.
    setStyleSheet(QStringLiteral("QFrame[card=\"true\"] { background: %1; border: 1px solid %2;"
                                 " border-radius: 14px; }")
                      .arg(theme::kPanel.name(), theme::kPanelBorder.name()));
    body_ = new QVBoxLayout(this);
    body_->setContentsMargins(18, 16, 18, 16);
    body_->setSpacing(10);
    // When the card is given more height than its children need, the spare space stays at the
    // bottom instead of spreading between them.
    body_->setAlignment(Qt::AlignTop);
    if (!title.isEmpty()) {
        auto* heading = new QLabel(title);
        heading->setTextFormat(Qt::PlainText);
        heading->setObjectName(QStringLiteral("card-title"));
        heading->setFont(theme::font(20, QFont::Bold));
        heading->setStyleSheet(theme::colourStyle(theme::kOnSurface));
        heading->setWordWrap(true);
        body_->addWidget(heading);
    }
}

// Appends below the heading and earlier children; the layout reparents the child to the card,
// which then deletes it.
void Card::add(QWidget* child) {
    body_->addWidget(child);
}

// Being checkable, the button is flipped by QAbstractButton itself on a click or Space, before
// clicked() is emitted; this class adds only the painting. The fixed policy holds it at
// sizeHint().
SwitchButton::SwitchButton(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SwitchButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The inset leaves room for the 1.5 wide outline, which is centred on the track's edge. At 46
    // by 26 the track is 43 by 23 with radius 11.5; the knob has radius 7.5 centred at x 33 when
    // on, and radius 5.5 at x 13 when off.
    const QRectF track = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    const qreal radius = track.height() / 2;
    const bool on = isChecked();
    const bool enabled = isEnabled();
    QColor fill = on ? theme::kLive : QColor(0x1B, 0x2C, 0x3E);
    QColor outline = on ? theme::kLive : QColor(0x6F, 0x84, 0x99);
    QColor knob = on ? QColor(0x00, 0x38, 0x2E) : QColor(0x8D, 0xA2, 0xB6);
    // Disabled tones replace all three colours, but the fill, knob size and position still tell on
    // from off.
    if (!enabled) {
        fill = on ? QColor(0x2D, 0x4B, 0x4A) : QColor(0x16, 0x24, 0x32);
        outline = QColor(0x2F, 0x44, 0x59);
        knob = QColor(0x4A, 0x5C, 0x6E);
    }
    painter.setPen(QPen(outline, 1.5));
    painter.setBrush(fill);
    painter.drawRoundedRect(track, radius, radius);
    const qreal knobRadius = on ? radius - 4 : radius - 6;
    const qreal centreX = on ? track.right() - radius : track.left() + radius;
    painter.setPen(Qt::NoPen);
    painter.setBrush(knob);
    painter.drawEllipse(QPointF(centreX, track.center().y()), knobRadius, knobRadius);
    if (hasFocus()) {
        painter.setPen(QPen(theme::kLive, 1));
        // Without clearing the brush, the focus frame would be filled with the knob colour and
        // cover the switch.
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius + 1,
                                radius + 1);
    }
}

SwitchTile::SwitchTile(const QString& title, const QString& subtitle, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("switch-tile"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(16);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_ = lineLabel(theme::kOnSurface, 15, QFont::Medium);
    title_->setText(title);
    subtitle_ = lineLabel(theme::kMuted, 12);
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    row->addLayout(texts, 1);
    // Must follow addLayout(): only then do the labels get this tile as their parent, which
    // showText() requires.
    showText(subtitle_, subtitle);
    toggle_ = new SwitchButton;
    // The toggle has no text of its own, so a screen reader takes its name and description from
    // here.
    toggle_->setAccessibleName(title);
    toggle_->setAccessibleDescription(subtitle);
    row->addWidget(toggle_, 0, Qt::AlignVCenter);
    // clicked() is the operator's press only; setChecked() never emits it.
    connect(toggle_, &QAbstractButton::clicked, this, &SwitchTile::toggled);
}

bool SwitchTile::isChecked() const {
    return toggle_->isChecked();
}

// Emits no toggled(), so a handler may write the resulting state back without starting a loop.
void SwitchTile::setChecked(bool on) {
    if (toggle_->isChecked() != on)
        toggle_->setChecked(on);
}

void SwitchTile::setSubtitle(const QString& subtitle) {
    if (subtitle_->text() == subtitle)
        return;
    showText(subtitle_, subtitle);
    // Kept in step with the visible subtitle, which the toggle itself cannot show.
    toggle_->setAccessibleDescription(subtitle);
}

QString SwitchTile::title() const {
    return title_->text();
}

QString SwitchTile::subtitle() const {
    return subtitle_->text();
}

ExpandableGroup::ExpandableGroup(const QString& title, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("expandable-group"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    header_ = makeButton(title, ButtonKind::Text, Glyph::ExpandMore);
    header_->setObjectName(QStringLiteral("expandable-header"));
    header_->setCheckable(true);
    header_->setStyleSheet(QStringLiteral("text-align: left;"));
    column->addWidget(header_, 0, Qt::AlignLeft);
    content_ = new QWidget;
    body_ = new QVBoxLayout(content_);
    body_->setContentsMargins(12, 0, 0, 4);
    body_->setSpacing(8);
    // Hidden explicitly, so that showing the page does not open the group.
    content_->setVisible(false);
    column->addWidget(content_);
    // The click has already flipped the header when this runs, so `on` is the new state.
    connect(header_, &QPushButton::clicked, this, [this](bool on) { setExpanded(on); });
}

// Serves both the operator's click and calls from code. Setting the header's check state emits
// toggled() but not clicked(), so the connection above is not entered again.
void ExpandableGroup::setExpanded(bool expanded) {
    expanded_ = expanded;
    header_->setChecked(expanded);
    header_->setIcon(glyphIcon(expanded ? Glyph::ArrowUp : Glyph::ExpandMore, theme::kLive, 18));
    content_->setVisible(expanded);
}

} // namespace talvero
