#pragma once
// The journal's third view, "Тревоги": the alarms now, with acknowledgement
// (the selected one or all) and shelving for a chosen time; the limits, edited
// in a dialog or exported and imported as a JSON file, each change previewed
// before it applies; the optional tone; and the alarm history, searched by
// time range and key and exported as CSV. Operates the page host's alarm
// monitor, never owns it. UI thread only.

#include "model/alarm_model.h"

#include <QString>
#include <QWidget>
#include <memory>
#include <qcoro/qcorotask.h>

class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QPushButton;

namespace talvero {

class AlarmList;
class AlarmMonitor;
class SwitchBox;

class AlarmView : public QWidget {
    Q_OBJECT
public:
    // How long "Отложить" shelves, in the menu's order, minutes.
    static const QList<int>& shelvingMinutes();

    explicit AlarmView(AlarmMonitor* alarms, QWidget* parent = nullptr);

    // The list of alarms now from the monitor's state.
    void rebuild();

    // The actions; each reports a failure in the view's message line. Never throw.
    void acknowledgeSelected();
    void acknowledgeAll();
    void shelveSelected();
    QCoro::Task<> editLimits();
    QCoro::Task<> importLimits();
    QCoro::Task<> exportLimits();
    QCoro::Task<> searchHistory();
    QCoro::Task<> exportHistory();

    AlarmList* current() const { return current_; }
    AlarmList* history() const { return history_; }
    QPushButton* acknowledgeButton() const { return acknowledge_; }
    QPushButton* acknowledgeAllButton() const { return acknowledgeAll_; }
    QPushButton* shelveButton() const { return shelve_; }
    QComboBox* shelvingMenu() const { return shelving_; }
    SwitchBox* soundSwitch() const { return sound_; }
    QDateTimeEdit* fromField() const { return from_; }
    QDateTimeEdit* toField() const { return to_; }
    QLineEdit* keyField() const { return key_; }
    QLabel* message() const { return message_; }
    QLabel* emptyNote() const { return empty_; }

private:
    void say(const QString& text, bool failure);
    // Shows what `next` changes and applies it when the operator agrees.
    QCoro::Task<> offerLimits(std::shared_ptr<const AlarmLimitTable> next);

    AlarmMonitor* alarms_;
    AlarmList* current_ = nullptr;
    AlarmList* history_ = nullptr;
    QLabel* empty_ = nullptr;
    QLabel* message_ = nullptr;
    QPushButton* acknowledge_ = nullptr;
    QPushButton* acknowledgeAll_ = nullptr;
    QPushButton* shelve_ = nullptr;
    QComboBox* shelving_ = nullptr;
    SwitchBox* sound_ = nullptr;
    QDateTimeEdit* from_ = nullptr;
    QDateTimeEdit* to_ = nullptr;
    QLineEdit* key_ = nullptr;
    quint64 shown_ = ~quint64(0);
};

} // namespace talvero
