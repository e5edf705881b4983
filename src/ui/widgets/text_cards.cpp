/*
 * Keeps a column of cards in step with a list of keys, reusing widgets instead of rebuilding them.
 * present matches old cards to new keys and hands the cards of unmatched keys to fill; then place
 * stacks them all and asks the parent layout for a new height if the total changed. cards_ and
 * keys_ run in parallel, entry for entry, and present replaces both together.
 */
#include "ui/widgets/text_cards.h"

#include "ui/style/theme.h"
#include "ui/widgets/selectable_text.h"

#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QVBoxLayout>
#include <QResizeEvent>
#include <deque>

namespace talvero {

TextCard::TextCard(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("text-card"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(14);
    icon_ = new QLabel;
    icon_->setObjectName(QStringLiteral("text-card-icon"));
    icon_->setFixedSize(kIconSize, kIconSize);
    row->addWidget(icon_, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(3);
    title_ = new SelectableText;
    title_->setObjectName(QStringLiteral("text-card-title"));
    title_->setFont(theme::font(14, QFont::Medium));
    title_->setColour(theme::kOnSurface);
    texts->addWidget(title_);
    subtitle_ = new SelectableText;
    subtitle_->setObjectName(QStringLiteral("text-card-subtitle"));
    subtitle_->setFont(theme::font(12));
    subtitle_->setColour(theme::kMuted);
    texts->addWidget(subtitle_);
    row->addLayout(texts, 1);
    // A hidden icon takes no room in the row, so a card without one starts its texts at the left
    // margin.
    icon_->hide();
}

QSize TextCard::sizeHint() const {
    // 23 is the vertical margins of 10 and 10 plus the 3 between the texts.
    return QSize(400, title_->sizeHint().height() + subtitle_->sizeHint().height() + 23);
}

void TextCard::setIcon(Glyph glyph, const QColor& colour) {
    // glyph_ is empty before the first call, so that call gets past this test whatever the glyph.
    if (glyph_ == glyph && iconColour_ == colour)
        return;
    glyph_ = glyph;
    iconColour_ = colour;
    // Drawing a glyph from the font costs more than the rest of a card: one
    // pixmap per kind of icon serves every card.
    static QHash<QString, QPixmap> drawn;
    const qreal dpr = devicePixelRatioF();
    // Everything that varies between pixmaps is in the key: glyph 3 in opaque black at ratio 1
    // gives "3/4278190080/1".
    const QString key = QStringLiteral("%1/%2/%3")
                            .arg(int(glyph))
                            .arg(colour.rgba())
                            .arg(dpr);
    auto found = drawn.constFind(key);
    if (found == drawn.constEnd())
        found = drawn.insert(key, glyphPixmap(glyph, colour, kIconSize, dpr));
    icon_->setPixmap(*found);
    icon_->show();
}

void TextCard::setTitle(const QString& text) {
    title_->setText(text);
}

void TextCard::setSubtitle(const QString& text) {
    subtitle_->setText(text);
}

CardColumn::CardColumn(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("card-column"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // One style sheet for all cards: a sheet per card would be parsed per card.
    setStyleSheet(QStringLiteral("QFrame#text-card { background: %1; border: 1px solid %2;"
                                 " border-radius: 12px; }")
                      .arg(theme::kCard.name(), theme::kPanelBorder.name()));
}

QSize CardColumn::sizeHint() const {
    return QSize(400, height_);
}

QSize CardColumn::minimumSizeHint() const {
    return QSize(0, height_);
}

void CardColumn::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // place() can change the height and so bring another resize; testing the width alone keeps
    // that from placing the cards again.
    if (width() != placedWidth_)
        place();
}

void CardColumn::place() {
    placedWidth_ = width();
    int y = 0;
    for (TextCard* card : cards_) {
        const int height = card->heightForWidth(placedWidth_);
        const QRect area(0, y, placedWidth_, height);
        if (card->geometry() != area)
            card->setGeometry(area);
        y += height + kSpacing;
    }
    // The loop adds spacing after the last card too: heights 40 and 60 leave y at 116, and the
    // column needs 108.
    const int total = cards_.empty() ? 0 : y - kSpacing;
    if (total != height_) {
        height_ = total;
        updateGeometry();
    }
}

void CardColumn::present(const QStringList& keys, const Fill& fill) {
    if (keys == keys_)
        return;
    // The cards shown now, by key; a key shown twice has two, taken in order.
    QHash<QString, std::deque<std::size_t>> shown;
    for (std::size_t i = 0; i < cards_.size(); ++i)
        shown[keys_[int(i)]].push_back(i);
    std::vector<TextCard*> next(std::size_t(keys.size()), nullptr);
    std::vector<bool> kept(cards_.size(), false);
    // From keys A, B, C to B, D: B keeps its card, A's card is filled for D, and C's card is
    // deleted.
    for (int i = 0; i < keys.size(); ++i) {
        auto found = shown.find(keys[i]);
        if (found == shown.end() || found->empty())
            continue;
        const std::size_t at = found->front();
        found->pop_front();
        next[std::size_t(i)] = cards_[at];
        kept[at] = true;
    }
    std::deque<TextCard*> spare;
    for (std::size_t i = 0; i < cards_.size(); ++i)
        if (!kept[i])
            spare.push_back(cards_[i]);
    std::vector<TextCard*> fresh;
    for (int i = 0; i < keys.size(); ++i) {
        TextCard*& card = next[std::size_t(i)];
        if (card)
            continue;
        if (!spare.empty()) {
            card = spare.front();
            spare.pop_front();
        } else {
            card = new TextCard(this);
            ++made_;
            fresh.push_back(card);
        }
        // cards_ and keys_ still hold the previous list here, so fill must work on the card it is
        // given, not on card(i).
        fill(*card, i);
    }
    for (TextCard* card : spare)
        delete card;
    cards_ = std::move(next);
    keys_ = keys;
    place();
    // New cards are shown after place(), so they do not appear first at a default geometry.
    for (TextCard* card : fresh)
        card->show();
}

} // namespace talvero
