// The shared operations of the administration page: cards and buttons, the
// jump to a card, running actions, the second-password retry, forms, drafts,
// saving, plans, and the global Start and Stop.

#include "ui/admin/administration.h"

#include "common/failures.h"
#include "common/secret.h"
#include "services/console.h"
#include "services/dashboard_link.h"
#include "ui/admin/state_view.h"
#include "ui/widgets/plan_dialog.h"

#include <QEasingCurve>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <cmath>

namespace talvero {

namespace {

const QString kDone = QStringLiteral("Готово");
const QString kSecondPasswordHint = QStringLiteral("второй пароль");

struct KeyPrefix {
    const char* prefix;
    SectionKey key;
};
// Tested in this order.
constexpr KeyPrefix kKeyPrefixes[] = {
    {"Доступ через VPS", SectionKey::Vps},
    {"Локальный брокер", SectionKey::Broker},
    {"Архив /", SectionKey::Archive},
    {"Передача другому", SectionKey::Bridge},
    {"Подключение дашборда", SectionKey::Client},
};

QScrollArea* enclosingScrollArea(QWidget* widget) {
    for (QWidget* ancestor = widget->parentWidget(); ancestor; ancestor = ancestor->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(ancestor))
            return area;
    return nullptr;
}

} // namespace

std::optional<SectionKey> Administration::sectionKeyOf(const QString& title) {
    for (const KeyPrefix& entry : kKeyPrefixes)
        if (title.startsWith(QString::fromUtf8(entry.prefix)))
            return entry.key;
    return std::nullopt;
}

Card* Administration::card(const QString& title, const QList<QWidget*>& children) {
    auto* result = new Card(title);
    for (QWidget* child : children)
        result->add(child);
    if (const auto key = sectionKeyOf(title))
        sections_[static_cast<int>(*key)] = result;
    return result;
}

QWidget* Administration::sectionCard(SectionKey key) const {
    QWidget* card = sections_[static_cast<int>(key)];
    return card && card->isVisibleTo(this) ? card : nullptr;
}

QPushButton* Administration::button(const QString& label, Action action) {
    auto* result = makeButton(label, ButtonKind::Outlined);
    whileIdle(result);
    // Runs on the page: once the page is gone, nothing is left to run.
    connect(result, &QPushButton::clicked, this, [this, action] { run(action); });
    return result;
}

void Administration::whileIdle(QWidget* control) {
    std::erase_if(idleOnly_, [](const QPointer<QWidget>& widget) { return widget.isNull(); });
    idleOnly_.emplace_back(control);
    control->setEnabled(!busy_);
}

void Administration::jump(SectionKey key) {
    QWidget* target = sectionCard(key);
    QScrollArea* area = enclosingScrollArea(this);
    if (!target || !area || !area->widget())
        return;
    QScrollBar* bar = area->verticalScrollBar();
    const int cardTop = target->mapTo(area->widget(), QPoint(0, 0)).y();
    const int margin = int(std::lround(area->viewport()->height() * kJumpTopFraction));
    const int goal = std::clamp(cardTop - margin, bar->minimum(), bar->maximum());
    auto* animation = new QPropertyAnimation(bar, "value", this);
    animation->setDuration(kJumpMs);
    animation->setEasingCurve(QEasingCurve::InOutCubic);
    animation->setStartValue(bar->value());
    animation->setEndValue(goal);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

QCoro::Task<> Administration::run(Action action) {
    if (busy_)
        co_return;
    QPointer<Administration> self(this);
    message_.clear();
    setBusy(true);
    try {
        co_await action();
        if (self && message_.isEmpty())
            message_ = kDone;
    } catch (const std::exception& error) {
        if (self)
            message_ = textForm(error);
    } catch (...) {
        if (self)
            message_ = QStringLiteral("Exception: неизвестная ошибка");
    }
    if (self)
        setBusy(false);
}

QCoro::Task<> Administration::protect(Action action) {
    QPointer<Administration> self(this);
    ServerConsole* api = api_;
    try {
        co_await action();
        co_return;
    } catch (const std::exception& error) {
        if (!textForm(error).contains(kSecondPasswordHint))
            throw;
    }
    if (!self)
        co_return;
    // (Arguments are built before each co_await: GCC 12 mishandles braced
    // temporaries with string literals inside an awaited call.)
    const QString loginLabel = QStringLiteral("Логин");
    const QString secondLabel = QStringLiteral("Второй пароль");
    QList<FormField> fields{{loginLabel, QStringLiteral("admin")}, {secondLabel, QString()}};
    FormOptions options{
        QStringLiteral("Разрешение действует 5 минут. Проверка выполняется сервером."),
        {secondLabel}};
    auto answer = co_await form(QStringLiteral("Управление службами • второй уровень"),
                                std::move(fields), std::move(options));
    if (!self || !answer)
        co_return;
    // Kept for the unlock only: what lasts is the server's permission, not the password.
    SecretWipe wipeOnExit;
    wipeOnExit.add(answer->entries, {secondLabel});
    Json unlock = Json::object();
    unlock["username"] = utf8(answer->value(loginLabel));
    unlock["password"] = secretUtf8String(answer->value(secondLabel));
    co_await api->action(QStringLiteral("/unlock"), std::move(unlock));
    wipeOnExit.wipeNow();
    // Once more from the beginning, including any dialog of its own; a second
    // refusal goes to run() and the message line.
    co_await action();
}

QCoro::Task<std::optional<FormResult>> Administration::form(QString title, QList<FormField> fields,
                                                            FormOptions options) {
    QPointer<Administration> self(this);
    // Once the form is open: the audit record names it.
    QTimer::singleShot(0, this, [this] { rebuild(); });
    auto result = co_await askForm(this, std::move(title), std::move(fields), std::move(options));
    if (!self)
        co_return std::nullopt;
    co_return result;
}

Json Administration::draft() const {
    const Json* config = memberOf(api_->state(), "config");
    if (!config || !config->is_object())
        throw Failure(QStringLiteral(
            "Конфигурация станции ещё не получена: войдите и дождитесь состояния сервера."));
    // Through JSON text: the copy shares nothing with the state document.
    return Json::parse(config->dump());
}

QCoro::Task<> Administration::save(Json config, QString bridgePassword) {
    ServerConsole* api = api_;
    Json body = Json::object();
    body["config"] = std::move(config);
    body["bridge_password"] = utf8(bridgePassword);
    // A named action: GCC 12 destroys a lambda temporary inside an awaited
    // call twice.
    Action store = [api, body]() -> QCoro::Task<> {
        co_await api->action(QStringLiteral("/config"), body);
    };
    co_await protect(store);
}

QCoro::Task<bool> Administration::confirmPlan(Json plan) {
    QPointer<Administration> self(this);
    const bool chosen = co_await askPlan(this, std::move(plan));
    co_return self&& chosen;
}

QCoro::Task<> Administration::globalRun(QString action) {
    QPointer<Administration> self(this);
    ServerConsole* api = api_;
    DashboardLink* link = link_;
    if (api->token().isEmpty()) {
        co_await firstLogin();
        co_return;
    }
    if (isExactlyFalse(api->state(), "secondary_configured")) {
        co_await ensureInitialAccess();
        co_return;
    }
    const bool start = action == QLatin1String("start");
    const QString loginLabel = QStringLiteral("Логин");
    const QString secondLabel = QStringLiteral("Отдельный второй пароль");
    const QString title = start ? QStringLiteral("Старт • обязательная проверка")
                                : QStringLiteral("Стоп • обязательная проверка");
    QList<FormField> fields{{loginLabel, QStringLiteral("admin")}, {secondLabel, QString()}};
    FormOptions options{QStringLiteral("Эти данные сервер проверяет заново при каждом нажатии."),
                        {secondLabel}};
    auto answer = co_await form(title, std::move(fields), std::move(options));
    if (!self || !answer)
        co_return;
    SecretWipe wipeOnExit;
    wipeOnExit.add(answer->entries, {secondLabel});
    // Not through protect(): login and second password travel with the request
    // and the server checks them on every press.
    Json body = Json::object();
    body["action"] = utf8(action);
    body["client_id"] = utf8(link->clientId());
    body["scope"] = api->controlServer() ? "node" : "client";
    body["username"] = utf8(answer->value(loginLabel));
    body["password"] = secretUtf8String(answer->value(secondLabel));
    const Json reply = co_await api->request(QStringLiteral("/run"), std::move(body));
    wipeOnExit.wipeNow();
    // The server has acted: the link follows whether or not the page is still shown.
    std::optional<QString> clientFailure;
    if (start) {
        co_await link->setIntent(true);
        if (const auto password = stringMember(reply, "client_password");
            password && !password->isEmpty())
            link->setClientPassword(*password);
        // A failure here must not read as a refused Start: the server runs already.
        try {
            co_await link->startSelected();
        } catch (const std::exception& error) {
            clientFailure = textForm(error);
        }
    } else {
        co_await link->stopSelected();
    }
    co_await api->refresh();
    if (!self)
        co_return;
    if (clientFailure)
        setMessage(*clientFailure +
                   QStringLiteral("\nСтанция выполнила Старт и работает; клиент этого "
                                  "компьютера не запущен. Устраните причину выше "
                                  "и нажмите Старт ещё раз."));
    else
        setMessage(start ? QStringLiteral("Старт выполнен для выбранных функций.")
                         : QStringLiteral("Работа остановлена. Защищённый канал управления "
                                          "сохранён для нового Старта. Данные и настройки "
                                          "сохранены."));
}

} // namespace talvero
