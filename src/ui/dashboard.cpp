/*
 * Stores the launch options, the page index unchecked.
 */
#include "ui/dashboard.h"

#include <utility>

namespace talvero {

// An empty but present session string still counts for hasAdminSession().
Dashboard::Dashboard(int initialPage, std::optional<QString> adminSession, bool joinDemo,
                     QWidget* parent)
    : QWidget(parent), initialPage_(initialPage), adminSession_(std::move(adminSession)),
      joinDemo_(joinDemo) {}

} // namespace talvero
