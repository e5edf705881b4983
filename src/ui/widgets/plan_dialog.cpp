/*
 * Turns a JSON plan into lines of text, shows them in a dialog and reduces the outcome to yes or
 * no. planLines() and planSavable() read the conflicts and the required stop through the same
 * helpers, so whatever blocks saving also appears as an amber line. askPlan() runs the whole
 * course: it builds the dialog, opens it, waits and disposes of it.
 */
#include "ui/widgets/plan_dialog.h"

#include "ui/style/theme.h"
#include "ui/widgets/page_layout.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace talvero {

namespace {

// The entries of a list member: a list gives its entries, an absent or null
// member none, and any other value counts as one entry, so that a conflict
// sent in the wrong shape still blocks.
QStringList entries(const Json& plan, const char* key) {
    QStringList result;
    const auto it = plan.find(key);
    if (it == plan.end() || it->is_null())
        return result;
    if (it->is_array()) {
        for (const Json& entry : *it)
            result << jsonText(entry);
    } else {
        result << jsonText(*it);
    }
    return result;
}

// Only a JSON true counts; an absent member, null, a number or a string gives false. The type is
// tested before the value is read.
bool isTrue(const Json& plan, const char* key) {
    const auto it = plan.find(key);
    return it != plan.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

QList<PlanLine> planLines(const Json& plan) {
    // The conditional yields a temporary copy, which the reference keeps alive until the function
    // returns. A plan that is not an object reads as an empty one.
    const Json& object = plan.is_object() ? plan : Json::object();
    QList<PlanLine> lines;
    const QStringList changes = entries(object, "changes");
    if (changes.isEmpty())
        lines.append({QStringLiteral("Параметры совпадают с сохранённым профилем."), false});
    for (const QString& change : changes)
        lines.append({change, false});
    for (const QString& conflict : entries(object, "conflicts"))
        lines.append({QStringLiteral("Нужно исправить: ") + conflict, true});
    // The transport member only picks the wording; without requires_stop it has no effect.
    if (isTrue(object, "requires_stop"))
        lines.append({isTrue(object, "requires_transport_disconnect")
                          ? QStringLiteral("Системный VPN-профиль требует местного обслуживания с "
                                           "отключением транспорта. Стоп рабочих функций "
                                           "сохраняет канал управления.")
                          : QStringLiteral("Сначала выполните Стоп. Сохранение во время работы "
                                           "недоступно."),
                      true});
    // Not flagged as warnings: the flag marks what blocks saving, and these do not.
    for (const QString& warning : entries(object, "warnings"))
        lines.append({warning, false});
    const auto note = object.find("note");
    // There is a closing line in every case, so the result has at least two lines: a change, or
    // the sentence that stands in for it, and this note.
    lines.append(
        {note != object.end() && !note->is_null()
             ? jsonText(*note)
             : QStringLiteral("Другие функции не выключаются. Сохранение не запускает VPN."),
         false});
    return lines;
}

bool planSavable(const Json& plan) {
    const Json& object = plan.is_object() ? plan : Json::object();
    // The conflicts are copied when the dialog opens; a later change of the
    // plan object does not unlock saving.
    return entries(object, "conflicts").isEmpty() && !isTrue(object, "requires_stop");
}

PlanDialog::PlanDialog(QWidget* parent, const Json& plan)
    : OverlayDialog(parent, QStringLiteral("План изменения"), true) {
    setObjectName(QStringLiteral("plan-dialog"));
    for (const PlanLine& line : planLines(plan)) {
        auto* label = textLabel(line.text, 14, line.warning ? theme::kAmber : theme::kOnSurface,
                                line.warning ? QFont::DemiBold : QFont::Normal, true);
        label->setObjectName(line.warning ? QStringLiteral("plan-warning")
                                          : QStringLiteral("plan-line"));
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        content()->addWidget(label);
    }
    // Takes up spare height, so the lines stay together at the top.
    content()->addStretch(1);
    // This class's own pointer; the base class has a private member of the same name.
    cancel_ = addCancelAction();
    save_ = addAction(QStringLiteral("Сохранить без запуска"), true);
    save_->setEnabled(planSavable(plan));
    // A disabled button emits no clicked(), so a blocked plan cannot be accepted through it.
    connect(save_, &QPushButton::clicked, this, &QDialog::accept);
}

// The plan is taken by value, so the coroutine keeps its own copy and does not depend on the
// caller's object.
QCoro::Task<bool> askPlan(QWidget* parent, Json plan) {
    // The parent may destroy the dialog during the wait; the pointer then turns null and the
    // deletion below is skipped.
    QPointer<PlanDialog> dialog = new PlanDialog(parent, plan);
    dialog->open();
    const std::optional<int> code = co_await awaitDialog(dialog);
    if (dialog)
        dialog->deleteLater();
    // No code at all (the dialog was destroyed) and Rejected both give false.
    co_return code&&* code == QDialog::Accepted;
}

} // namespace talvero
