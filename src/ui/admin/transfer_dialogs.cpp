/*
 * Puts a transfer's choices and consequences before the user and turns the closing of a dialog
 * into a plain answer. Preview text is built in two steps: previewLines() and accessPreviewLines()
 * reduce JSON to typed lines, and previewLabel() turns such a line into a styled label. The
 * coroutines create a dialog, open it, wait in awaitDialog() and map the result code to a kind or
 * a bool. An ending other than a confirming button counts as no. Nothing here writes a file or
 * applies a setting.
 */
#include "ui/admin/transfer_dialogs.h"

#include "ui/admin/state_view.h"
#include "ui/style/theme.h"
#include "ui/widgets/page_layout.h"

#include <QCryptographicHash>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSslCertificate>
#include <QTimer>
#include <QVBoxLayout>

namespace talvero {

namespace {

// QDialog itself uses 0 for Rejected and 1 for Accepted, so the two choices start at 2 and cannot
// be mistaken for a cancel or a plain accept.
constexpr int kPlainCode = 2;
constexpr int kProtectedCode = 3;

QString member(const Json* object, const char* key) {
    return textOf(object, key, QString());
}

bool isLocalHost(const QString& host) {
    return host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") ||
           host == QLatin1String("::1");
}

} // namespace

ProfileKindDialog::ProfileKindDialog(QWidget* parent)
    : OverlayDialog(parent, QStringLiteral("Сохранить конфигурационный файл")) {
    setObjectName(QStringLiteral("profile-kind-dialog"));
    content()->addWidget(textLabel(
        QStringLiteral("Обычный профиль не содержит паролей и приватных ключей. Защищённый пакет "
                       "переносит нужные секреты под отдельным паролем. Пароли управления admin и "
                       "второго уровня не экспортируются."),
        14, theme::kOnSurface, QFont::Normal, true));
    cancel_ = addAction(QStringLiteral("Отмена"));
    plain_ = addAction(QStringLiteral("Без секретов"));
    protected_ = addAction(QStringLiteral("Зашифрованный пакет"), true);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    // done() closes the dialog with a code of its own; accept() would give 1 for both buttons, and
    // askProfileKind() could not tell them apart.
    connect(plain_, &QPushButton::clicked, this, [this] { done(kPlainCode); });
    connect(protected_, &QPushButton::clicked, this, [this] { done(kProtectedCode); });
}

QCoro::Task<std::optional<ProfileKind>> askProfileKind(QWidget* parent) {
    // The dialog may be destroyed along with `parent` during the wait. QPointer then turns null,
    // and the check before deleteLater() keeps a deleted dialog from being touched.
    QPointer<ProfileKindDialog> dialog = new ProfileKindDialog(parent);
    dialog->open();
    const std::optional<int> code = co_await awaitDialog(dialog);
    if (dialog)
        dialog->deleteLater();
    // An empty optional equals neither code, so a wait that ended without a result falls through
    // to nothing, just like a reject with 0.
    if (code == kPlainCode)
        co_return ProfileKind::Plain;
    if (code == kProtectedCode)
        co_return ProfileKind::Protected;
    co_return std::nullopt;
}

QList<PreviewLine> previewLines(const Json& preview) {
    const Json* broker = memberOf(&preview, "broker");
    const Json* archive = memberOf(&preview, "archive");
    const Json* bridge = memberOf(&preview, "bridge");
    const Json* client = memberOf(&preview, "client");
    QStringList users;
    if (const Json* list = memberOf(broker, "users"); list && list->is_array())
        for (const Json& user : *list)
            users << jsonText(user);
    const Json* rules = memberOf(archive, "rules");
    // Rules that are absent or not an array count as 0, so the archive line still reads, for
    // example, "30 дней • 0 правил".
    const int ruleCount = rules && rules->is_array() ? int(rules->size()) : 0;

    QList<PreviewLine> lines{
        {QStringLiteral("Только клиент этой копии")},
        {QStringLiteral("ID исходного узла: ") + member(&preview, "source_station") +
         QStringLiteral("\nID после импорта: ") + member(&preview, "station")},
        {QStringLiteral("Брокер: ") + member(broker, "bind") + QStringLiteral(":") +
         member(broker, "port") + QStringLiteral(" • TLS ") + member(broker, "tls")},
        {QStringLiteral("MQTT-пользователи: ") + users.join(QStringLiteral(", "))},
        {QStringLiteral("Архив: ") + member(archive, "days") + QStringLiteral(" дней • ") +
         QString::number(ruleCount) + QStringLiteral(" правил")},
        {QStringLiteral("Мост: ") + member(bridge, "host") + QStringLiteral(":") +
         member(bridge, "port")},
        {QStringLiteral("Клиент: ") + member(client, "host") + QStringLiteral(":") +
         member(client, "port")},
        {QStringLiteral(
             "Импорт НЕ запускает работу. Архив и местные пароли управления не удаляются и не "
             "заменяются. При ошибке прежняя конфигурация восстанавливается."),
         PreviewLine::Bold},
    };
    if (const Json* warnings = memberOf(&preview, "warnings"); warnings && warnings->is_array())
        for (const Json& warning : *warnings)
            lines.append({QStringLiteral("• ") + jsonText(warning), PreviewLine::Warning});
    // This caution depends on the client host alone, whatever the answer's own warnings say: a
    // profile made on the broker's machine may name localhost, which after import points at this
    // computer.
    if (isLocalHost(member(client, "host")))
        lines.append(
            {QStringLiteral("Адрес localhost относится к компьютеру, на котором запущена эта "
                            "копия. Для удалённого брокера проверьте адрес или подготовленный "
                            "туннель."),
             PreviewLine::Warning});
    return lines;
}

namespace {

// The server profile's preview keeps its lighter warning weight.
QLabel* previewLabel(const PreviewLine& line, QFont::Weight warningWeight = QFont::DemiBold) {
    // Every Kind needs its case below: label starts null and is used right after the switch.
    QLabel* label = nullptr;
    switch (line.kind) {
    case PreviewLine::Plain:
        label = textLabel(line.text, 14, theme::kOnSurface, QFont::Normal, true);
        label->setObjectName(QStringLiteral("preview-line"));
        break;
    case PreviewLine::Bold:
        label = textLabel(line.text, 14, theme::kOnSurface, QFont::Bold, true);
        label->setObjectName(QStringLiteral("preview-line"));
        break;
    case PreviewLine::Warning:
        label = textLabel(line.text, 14, theme::kAmber, warningWeight, true);
        label->setObjectName(QStringLiteral("preview-warning"));
        break;
    }
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// Has three outcomes. An empty PEM gives the caller's `none` wording, since a missing CA means
// something different for the broker and for the station API. A readable one gives its fingerprint
// on new lines. Text that yields no certificate is reported as unreadable, so it does not pass for
// a missing CA.
QString caLine(const QString& caption, const QString& pem, const QString& none) {
    if (pem.isEmpty())
        return caption + none;
    const std::optional<QString> fingerprint = certificateFingerprint(pem);
    return caption + (fingerprint ? QStringLiteral("SHA-256\n") + *fingerprint
                                  : QStringLiteral("не читается"));
}

} // namespace

std::optional<QString> certificateFingerprint(const QString& pem) {
    // The result may hold several certificates; a PEM with a chain is represented by its first
    // entry, and text without a certificate gives an empty list.
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(pem.toUtf8(), QSsl::Pem);
    if (certificates.isEmpty() || certificates.first().isNull())
        return std::nullopt;
    // SHA-256 gives 32 bytes. Sixteen of them make 32 digits and 15 colons, 47 characters a line;
    // the line break stands in for the colon between bytes 16 and 17.
    const QByteArray digest = certificates.first().digest(QCryptographicHash::Sha256);
    // 95 characters without a space fit no card: two lines of 16 bytes.
    return QString::fromLatin1(digest.left(16).toHex(':').toUpper()) + QStringLiteral("\n") +
           QString::fromLatin1(digest.mid(16).toHex(':').toUpper());
}

QList<PreviewLine> accessPreviewLines(const Json& document, const AccessImportFacts& facts) {
    const Json* client = memberOf(&document, "client");
    const Json* network = memberOf(&document, "network");
    // TLS is claimed only for a JSON true: an absent key falls back to null, and null or the text
    // "true" compares unequal, so the line then reads "без TLS".
    const bool tls = client && client->value("tls", Json()) == true;
    const QString username = member(client, "username");
    const Json* bindings = memberOf(client, "bindings");
    const int bindingCount = bindings && bindings->is_object() ? int(bindings->size()) : 0;
    const QString demoTopic = member(client, "demo_topic");
    // Any other kind, or none, reads as a direct connection. The flag picks the network line and
    // also gates the tunnel warning at the end.
    const bool grant = member(network, "kind") == QLatin1String("wireguard-enrollment");

    QList<PreviewLine> lines{
        {QStringLiteral("Брокер: ") + member(client, "host") + QStringLiteral(":") +
         member(client, "port") + (tls ? QStringLiteral(" • TLS") : QStringLiteral(" • без TLS"))},
        {caLine(QStringLiteral("CA брокера: "), member(client, "ca_pem"),
                QStringLiteral("не задан"))},
        {QStringLiteral("Пользователь MQTT: ") +
         (username.isEmpty() ? QStringLiteral("без имени пользователя") : username)},
        {QStringLiteral("Привязок: ") + QString::number(bindingCount) +
         QStringLiteral(" • демо-топик: ") +
         (demoTopic.isEmpty() ? QStringLiteral("не задан") : demoTopic)},
        {QStringLiteral("API станции: ") + member(&document, "source_management_url")},
        {caLine(QStringLiteral("CA API станции: "), member(&document, "management_ca"),
                QStringLiteral("системные корневые сертификаты"))},
        {grant ? QStringLiteral("Сеть: право регистрации одного нового устройства в сети VPS")
               : QStringLiteral("Сеть: прямое подключение, без права регистрации")},
        {QStringLiteral(
             "Применение настраивает клиент этой копии и выполняет его Старт. Серверные "
             "службы и пароли администратора не переносятся. При ошибке прежние настройки "
             "клиента остаются."),
         PreviewLine::Bold},
    };
    // The facts describe this computer, not the file, so the same document can bring different
    // warnings on two machines.
    if (facts.replacesClient)
        lines.append({QStringLiteral("Файл заменит настроенный клиент этой копии (брокер ") +
                          facts.currentBroker + QStringLiteral(")."),
                      PreviewLine::Warning});
    // Both conditions are needed: without a grant in the file there is no registration right to
    // leave unused.
    if (grant && facts.inVpsNetwork)
        lines.append({QStringLiteral("Этот компьютер уже в сети VPS: право регистрации из файла не "
                                     "используется, подключение идёт через имеющийся туннель."),
                      PreviewLine::Warning});
    return lines;
}

AccessPreviewDialog::AccessPreviewDialog(QWidget* parent, const QList<PreviewLine>& lines)
    : OverlayDialog(parent, QStringLiteral("Файл клиентского доступа"), true) {
    setObjectName(QStringLiteral("access-preview-dialog"));
    for (const PreviewLine& line : lines)
        content()->addWidget(previewLabel(line));
    content()->addStretch(1);
    cancel_ = addCancelAction();
    apply_ = addAction(QStringLiteral("Импортировать и подключить"), true);
    connect(apply_, &QPushButton::clicked, this, &QDialog::accept);
}

QCoro::Task<bool> confirmAccessImport(QWidget* parent, QList<PreviewLine> lines) {
    QPointer<AccessPreviewDialog> dialog = new AccessPreviewDialog(parent, lines);
    dialog->open();
    const std::optional<int> code = co_await awaitDialog(dialog);
    if (dialog)
        dialog->deleteLater();
    // True needs a result equal to Accepted; an empty optional compares unequal and so means no
    // import.
    co_return code == QDialog::Accepted;
}

ProfilePreviewDialog::ProfilePreviewDialog(QWidget* parent, const Json& preview)
    : OverlayDialog(parent, QStringLiteral("Что будет применено")) {
    setObjectName(QStringLiteral("profile-preview-dialog"));
    for (const PreviewLine& line : previewLines(preview)) {
        content()->addWidget(previewLabel(line, QFont::Medium));
    }
    cancel_ = addAction(QStringLiteral("Отмена"));
    apply_ = addAction(QStringLiteral("Применить без запуска"), true);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(apply_, &QPushButton::clicked, this, &QDialog::accept);
}

// `preview` is taken by value, so the coroutine owns its copy and the caller's JSON may go away
// during the wait.
QCoro::Task<bool> confirmProfilePreview(QWidget* parent, Json preview) {
    QPointer<ProfilePreviewDialog> dialog = new ProfilePreviewDialog(parent, preview);
    dialog->open();
    const std::optional<int> code = co_await awaitDialog(dialog);
    if (dialog)
        dialog->deleteLater();
    co_return code == QDialog::Accepted;
}

} // namespace talvero
