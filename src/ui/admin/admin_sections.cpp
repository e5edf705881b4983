// Which sections fill each slot of the administration page, in page order.
// A card that arrives later plugs in here with the builder of its own file.

#include "ui/admin/access_cards.h"
#include "ui/admin/administration.h"
#include "ui/admin/client_card.h"
#include "ui/admin/demo_card.h"
#include "ui/admin/server_cards.h"
#include "ui/admin/vpn_card.h"

namespace talvero {

std::vector<SectionBuilder> sectionBuilders(AdminSlot slot) {
    switch (slot) {
    case AdminSlot::Access:
        return {[](Administration& page) { return new AccessSection(page); }};
    case AdminSlot::ServerCards:
        return {[](Administration& page) { return new ServiceErrorSection(page); },
                [](Administration& page) { return new NodeSection(page); },
                [](Administration& page) { return new BrokerSection(page); },
                [](Administration& page) { return new ArchiveSection(page); },
                [](Administration& page) { return new BridgeSection(page); }};
    case AdminSlot::TestProfile:
        return {[](Administration& page) { return new TestProfileSection(page); }};
    case AdminSlot::LinuxDemo:
        return {[](Administration& page) { return new DemoSection(page); }};
    case AdminSlot::Vps:
        return {[](Administration& page) { return new VpnSection(page); }};
    case AdminSlot::DashboardClient:
        return {[](Administration& page) { return new ClientSection(page); }};
    }
    return {};
}

} // namespace talvero
