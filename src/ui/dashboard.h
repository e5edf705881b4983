#pragma once
// The page host. For now an empty host that receives the launch options.

#include <QString>
#include <QWidget>
#include <optional>

namespace talvero {

class Dashboard : public QWidget {
    Q_OBJECT
public:
    Dashboard(int initialPage, std::optional<QString> adminSession, bool joinDemo,
              QWidget* parent = nullptr);

    int initialPage() const { return initialPage_; }
    bool hasAdminSession() const { return adminSession_.has_value(); }
    bool joinDemo() const { return joinDemo_; }

private:
    const int initialPage_;
    std::optional<QString> adminSession_; // secret: never logged or stored
    bool joinDemo_;
};

} // namespace talvero
