#pragma once
// Lists of text cards that a page rebuilds many times a second without
// starting over: TextCard is one card (a leading icon, a selectable title and
// a selectable subtitle); CardColumn keeps one card per key and, on every
// update, only fills the cards of keys it has not shown yet, reusing the cards
// of keys that are gone. Focus, text selections and the scroll position of
// the page therefore survive a rebuild. UI thread only.

#include "ui/widgets/icons.h"

#include <QFrame>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

class QLabel;

namespace talvero {

class SelectableText;

class TextCard : public QFrame {
    Q_OBJECT
public:
    static constexpr int kIconSize = 22;

    explicit TextCard(QWidget* parent = nullptr);

    // The leading icon; none until set.
    void setIcon(Glyph glyph, const QColor& colour);
    std::optional<Glyph> glyph() const { return glyph_; }
    void setTitle(const QString& text);
    void setSubtitle(const QString& text);

    // A list gives its cards their width and takes their heights from
    // heightForWidth; the default hint would lay the texts out at a width no
    // card ever gets.
    QSize sizeHint() const override;

    QLabel* iconLabel() const { return icon_; }
    SelectableText* title() const { return title_; }
    SelectableText* subtitle() const { return subtitle_; }

private:
    QLabel* icon_;
    SelectableText* title_;
    SelectableText* subtitle_;
    std::optional<Glyph> glyph_;
    QColor iconColour_;
};

// The cards are placed by the column itself, one under the other at its full
// width, and the column asks for exactly their height. It is no
// height-for-width item to the layouts around it: those would ask for the
// height at every width they try, and each new width lays every text out again.
class CardColumn : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSpacing = 8;

    // Sets the content of the card shown at `index` for a key not shown before.
    using Fill = std::function<void(TextCard& card, int index)>;

    explicit CardColumn(QWidget* parent = nullptr);

    // Shows one card per key, in this order. The card of a key already shown
    // stays as it is (its content is taken to be unchanged: keys name content);
    // every other card is filled by `fill`. Duplicate keys get a card each.
    void present(const QStringList& keys, const Fill& fill);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    int count() const { return int(cards_.size()); }
    TextCard* card(int index) const { return cards_.at(std::size_t(index)); }
    const QStringList& keys() const { return keys_; }
    // How many card widgets this column has ever made (a rebuild that only
    // reorders or refills makes none).
    int made() const { return made_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Places every card at the column's width; asks for a new height when the
    // cards need one.
    void place();

    std::vector<TextCard*> cards_;
    QStringList keys_;
    int height_ = 0;
    int placedWidth_ = -1;
    int made_ = 0;
};

} // namespace talvero
