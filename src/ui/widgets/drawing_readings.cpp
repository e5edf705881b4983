/*
 * Makes the values painted on a drawing usable with the mouse and with assistive technology,
 * though none of them is a widget. The helper lives as a direct child of the drawing and watches
 * its events; a locate callback supplies the readings and their rectangles, and an open callback
 * receives the chosen one. The accessible side finds the helper through that child relation and
 * presents each reading as a button after the drawing's real children. Positions are never cached,
 * so hit tests, accessible rectangles and actions all ask the callback again. Until setLocate() is
 * called there are no readings and nothing reacts.
 */
#include "ui/widgets/drawing_readings.h"

#include "ui/widgets/reading_frame.h"

#include <QAccessibleWidget>
#include <QEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QWidget>

namespace talvero {

namespace {

// One reading of a drawing as an accessible button.
class ReadingAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    // Refers to its reading by index only and watches the owner through a QPointer, because
    // assistive technology may hold on to the interface after the readings or the drawing have
    // changed.
    ReadingAccessible(DrawingReadings* owner, int index) : owner_(owner), index_(index) {}

    // The number of readings can shrink after this object was made. It then reports itself
    // invalid, and becomes valid again if the list grows back past its index.
    bool isValid() const override { return owner_ && index_ < int(owner_->readings().size()); }
    // A reading has no QObject behind it, so Qt cannot find or create this interface from an
    // object; DrawingReadings registers it by hand.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override {
        return owner_ ? owner_->drawing()->window()->windowHandle() : nullptr;
    }
    QVector<QPair<QAccessibleInterface*, QAccessible::Relation>>
    relations(QAccessible::Relation) const override {
        return {};
    }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override {
        return owner_ ? QAccessible::queryAccessibleInterface(owner_->drawing()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text kind) const override {
        if (!isValid())
            return QString();
        if (kind == QAccessible::Name)
            return opensTrend(owner_->readings()[std::size_t(index_)].reading.title);
        if (kind == QAccessible::Description)
            return QStringLiteral("Показание на схеме");
        return QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!isValid())
            return QRect();
        // Rounds outward to whole pixels, then moves to screen coordinates as accessibility
        // expects. A rectangle at (10.4, 5.2) sized 20.3 by 8 becomes (10, 5) sized 21 by 9.
        const QRect local = owner_->readings()[std::size_t(index_)].rect.toAlignedRect();
        return QRect(owner_->drawing()->mapToGlobal(local.topLeft()), local.size());
    }
    QAccessible::Role role() const override { return QAccessible::Button; }
    QAccessible::State state() const override {
        QAccessible::State state;
        state.invisible = !owner_ || !owner_->drawing()->isVisible();
        return state;
    }
    // Qt discovers the press action only through this call. The cast matters because the action
    // interface is a second base class, whose address within the object differs from `this`, and a
    // void pointer would lose that adjustment.
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                    : nullptr;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    // Takes the same open callback as a mouse click; unknown actions and outdated indices are
    // ignored.
    void doAction(const QString& name) override {
        if (name == pressAction() && isValid())
            owner_->activate(index_);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QPointer<DrawingReadings> owner_;
    int index_;
};

// Only direct children count; a recursive search would also take every container around a drawing
// for a drawing.
DrawingReadings* readingsOf(QObject* drawing) {
    return drawing ? drawing->findChild<DrawingReadings*>(QString(), Qt::FindDirectChildrenOnly)
                   : nullptr;
}

// The drawing with its readings after its own children.
class DrawingAccessible : public QAccessibleWidget {
public:
    explicit DrawingAccessible(QWidget* drawing) : QAccessibleWidget(drawing) {}

    // Own children come first and readings follow. With 2 children and 3 readings the count is 5,
    // and indices 2 to 4 stand for readings 0 to 2. child() and indexOfChild() must keep to the
    // same offset.
    int childCount() const override {
        const DrawingReadings* readings = readingsOf(object());
        return QAccessibleWidget::childCount() + (readings ? int(readings->readings().size()) : 0);
    }
    QAccessibleInterface* child(int index) const override {
        const int own = QAccessibleWidget::childCount();
        if (index < own)
            return QAccessibleWidget::child(index);
        DrawingReadings* readings = readingsOf(object());
        return readings ? readings->accessible(index - own) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (const DrawingReadings* readings = readingsOf(object()))
            if (const int index = readings->indexOfAccessible(child); index >= 0)
                return QAccessibleWidget::childCount() + index;
        return QAccessibleWidget::indexOfChild(child);
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        if (DrawingReadings* readings = readingsOf(object())) {
            // The point arrives in screen coordinates, while the readings are placed in the
            // drawing's own. The search runs backwards so that, where readings overlap, it finds
            // the same one as readingAt().
            const QPointF local = widget()->mapFromGlobal(QPoint(x, y));
            const std::vector<DrawnReading> drawn = readings->readings();
            for (int i = int(drawn.size()) - 1; i >= 0; --i)
                if (drawn[std::size_t(i)].rect.contains(local))
                    return readings->accessible(i);
        }
        return QAccessibleWidget::childAt(x, y);
    }
};

// Installed for the whole application, so Qt offers it objects of every kind; returning null
// leaves an object to the other factories. Qt keeps the interface it first obtains for an object,
// so the readings have to be attached before the drawing is first queried.
QAccessibleInterface* drawingAccessibleFactory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    return widget && readingsOf(widget) ? new DrawingAccessible(widget) : nullptr;
}

} // namespace

// The drawing becomes the parent, so it must not be null, and it deletes this helper along with
// its other children.
DrawingReadings::DrawingReadings(QWidget* drawing, Open open)
    : QObject(drawing), drawing_(drawing), open_(std::move(open)) {
    // The static initialiser runs once per process, however many drawings get readings.
    static const bool installed = [] {
        QAccessible::installFactory(drawingAccessibleFactory);
        return true;
    }();
    Q_UNUSED(installed);
    // Without tracking, move events arrive only while a button is held, and the cursor would not
    // change on hover.
    drawing_->setMouseTracking(true);
    drawing_->installEventFilter(this);
}

// Qt's accessibility cache holds the registered interfaces. They are tied to no QObject, so the
// drawing's end would not remove them.
DrawingReadings::~DrawingReadings() {
    for (QAccessible::Id id : accessibles_)
        QAccessible::deleteAccessibleInterface(id);
}

void DrawingReadings::setLocate(Locate locate) {
    locate_ = std::move(locate);
}

// Computed for the present size at each call, so a resize needs no notification. An index obtained
// from one call may not fit the next list, which is why the methods taking an index check it
// again.
std::vector<DrawnReading> DrawingReadings::readings() const {
    return locate_ ? locate_(QSizeF(drawing_->size())) : std::vector<DrawnReading>();
}

std::optional<DrawnReading> DrawingReadings::readingAt(QPointF point) const {
    const std::vector<DrawnReading> drawn = readings();
    // Later ones are drawn over earlier ones.
    for (auto it = drawn.rbegin(); it != drawn.rend(); ++it)
        if (it->rect.contains(point))
            return *it;
    return std::nullopt;
}

void DrawingReadings::activate(int index) {
    const std::vector<DrawnReading> drawn = readings();
    if (index >= 0 && index < int(drawn.size()) && open_)
        open_(drawn[std::size_t(index)].reading);
}

// Interfaces are made on first request and kept until destruction, so repeated requests give the
// same object. Slots fill in order to keep slot i on reading i: asking for index 2 first creates
// 0, 1 and 2. Slots beyond a shortened list stay registered but are not handed out.
QAccessibleInterface* DrawingReadings::accessible(int index) {
    if (index < 0 || index >= int(readings().size()))
        return nullptr;
    while (int(accessibles_.size()) <= index)
        accessibles_.push_back(QAccessible::registerAccessibleInterface(
            new ReadingAccessible(this, int(accessibles_.size()))));
    return QAccessible::accessibleInterface(accessibles_[std::size_t(index)]);
}

// Compares identities and creates nothing, so a reading whose interface was never requested cannot
// be found; -1 sends the caller on to the drawing's own children.
int DrawingReadings::indexOfAccessible(const QAccessibleInterface* child) const {
    for (std::size_t i = 0; i < accessibles_.size(); ++i)
        if (QAccessible::accessibleInterface(accessibles_[i]) == child)
            return int(i);
    return -1;
}

// Only observes: the base class result is false, so the drawing still receives every event.
bool DrawingReadings::eventFilter(QObject* watched, QEvent* event) {
    if (watched != drawing_)
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseMove: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (readingAt(mouse->position()))
            drawing_->setCursor(Qt::PointingHandCursor);
        else
            drawing_->unsetCursor();
        break;
    }
    case QEvent::Leave:
        drawing_->unsetCursor();
        break;
    case QEvent::MouseButtonPress: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // Dropped first, so a press beside the readings or with another button cannot leave an
        // earlier one pending. The title is kept rather than an index, because the list is
        // computed anew on release.
        pressed_.reset();
        if (mouse->button() == Qt::LeftButton)
            if (const auto reading = readingAt(mouse->position()))
                pressed_ = reading->reading.title;
        break;
    }
    case QEvent::MouseButtonRelease: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // Cleared on any release and before the callback runs, so one press opens at most once.
        // The second press of a double click arrives as a different event type and stores nothing,
        // so a double click also opens only once.
        const std::optional<QString> pressed = std::exchange(pressed_, std::nullopt);
        if (mouse->button() != Qt::LeftButton || !pressed)
            break;
        // A click on a reading: pressed and released on the same one.
        if (const auto reading = readingAt(mouse->position());
            reading && reading->reading.title == *pressed && open_)
            open_(reading->reading);
        break;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace talvero
