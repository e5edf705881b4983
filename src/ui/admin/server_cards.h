#pragma once
// The station's service cards, in page order after the access card, shown
// once the first state document has arrived: the service error, the node and
// its role, the local broker with its listener, users and log, the archive
// with its retention, rules and records, and the outgoing bridge.
//
// Each card reads the state document on every rebuild and changes the
// station in one of two ways: a draft of the configuration stored whole with
// save(), or its own endpoint inside protect(). Every action runs through
// run(); a field that does not parse ends it before anything is sent.

#include "ui/admin/administration.h"

class QLabel;
class QPushButton;

namespace talvero {

class ListRow;
class RowList;

// "Ошибка службы": only while the state reports a service error.
class ServiceErrorSection : public AdminSection {
    Q_OBJECT
public:
    explicit ServiceErrorSection(Administration& page, QWidget* parent = nullptr);
    void rebuild() override;

private:
    QLabel* text_;
};

// "Узел и назначение обмена": the station id and role, and their forms.
class NodeSection : public AdminSection {
    Q_OBJECT
public:
    explicit NodeSection(Administration& page, QWidget* parent = nullptr);
    void rebuild() override;

private:
    QCoro::Task<> identity();
    QCoro::Task<> role();

    QLabel* identityLine_;
};

// "Локальный брокер • Eclipse Mosquitto".
class BrokerSection : public AdminSection {
    Q_OBJECT
public:
    explicit BrokerSection(Administration& page, QWidget* parent = nullptr);
    void rebuild() override;

private:
    QCoro::Task<> listener();
    QCoro::Task<> advanced();
    QCoro::Task<> validate();
    QCoro::Task<> brokerLog();
    QCoro::Task<> user();
    QCoro::Task<> removeUser(QString name);
    ListRow* makeUserRow(int index);

    QLabel* serverLine_;
    SwitchTile* service_;
    QLabel* secondHint_;
    QLabel* profileLine_;
    QLabel* listenerNote_;
    QLabel* observerLine_;
    RowList* users_;
};

// "Архив / база данных • SQLite".
class ArchiveSection : public AdminSection {
    Q_OBJECT
public:
    explicit ArchiveSection(Administration& page, QWidget* parent = nullptr);
    void rebuild() override;

private:
    QCoro::Task<> retention();
    QCoro::Task<> addRule();
    QCoro::Task<> editRule(int index);
    QCoro::Task<> removeRule(int index);
    QCoro::Task<> recordRule(int index, bool save);
    QCoro::Task<> records();
    ListRow* makeRuleRow(int index);

    SwitchTile* service_;
    QLabel* fileLine_;
    QLabel* bufferFull_;
    QLabel* countsLine_;
    RowList* rules_;
};

// "Передача другому брокеру / мост".
class BridgeSection : public AdminSection {
    Q_OBJECT
public:
    explicit BridgeSection(Administration& page, QWidget* parent = nullptr);
    void rebuild() override;

private:
    QCoro::Task<> switchBridge(bool on);
    QCoro::Task<> settings();

    SwitchTile* bridge_;
    QLabel* ackLine_;
};

// The "config" member of the page's state document, or null.
const Json* configOf(const Administration& page);

// The row of one archive rule: switch, filter, "Сохранять: …" and the path.
// `rule` is the rule's object in the state document (or any value).
void archiveRule(ListRow* row, const Json& rule);

} // namespace talvero
