#pragma once
// The change-plan dialog: what a configuration change will do, what blocks it
// and what must happen first, and the choice to store it without starting
// anything. Plans come from the station server or are built by a card.

#include "common/json.h"
#include "ui/widgets/overlay_dialog.h"

#include <QStringList>
#include <qcoro/qcorotask.h>

class QPushButton;

namespace talvero {

// The lines of a plan as the dialog shows them, top to bottom.
struct PlanLine {
    QString text;
    bool warning = false; // amber: a conflict or a stop note
};
QList<PlanLine> planLines(const Json& plan);
// Saving is possible only without conflicts and without a required stop.
bool planSavable(const Json& plan);

class PlanDialog : public OverlayDialog {
    Q_OBJECT
public:
    PlanDialog(QWidget* parent, const Json& plan);
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    QPushButton* save_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// Opens the plan dialog and returns true only when "Сохранить без запуска" was
// pressed; a press outside it, "Отмена" or a vanished parent give false.
QCoro::Task<bool> askPlan(QWidget* parent, Json plan);

} // namespace talvero
