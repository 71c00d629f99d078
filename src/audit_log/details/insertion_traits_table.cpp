#include "audit_log/audit_arguments.h"

namespace audit_log::details {
namespace {

// The rows of the messages this system writes as audit events and alerts, and the rows of the
// catalogue's other argument shapes (identity, gaps, reordering, sixteen arguments, none).
constexpr insertion_traits table[] = {
    // The service host.
    {0x4202012C, 0, {}},
    {0x4202012D, 0, {}},
    {0x42020139, 0, {}},
    {0x4202013A, 0, {}},
    {0x8202013B, 3, {8, 9, 10}},
    {0x82020141, 3, {8, 9, 10}},
    {0x82020142, 2, {8, 9}},
    {0xC2020143, 3, {8, 9, 5}},
    {0xC2020144, 2, {8, 5}},
    {0xC2020145, 2, {8, 5}},
    {0x42020146, 1, {8}},
    // The update service.
    {0x0202012E, 3, {1, 2, 7}},
    {0x0202012F, 4, {1, 2, 7, 9}},
    {0xC2020130, 4, {1, 2, 7, 5}},
    {0xC2020131, 1, {5}},
    {0x02020132, 4, {1, 2, 10, 8}},
    {0x02020133, 0, {}},
    {0x02020136, 4, {1, 2, 10, 9}},
    {0x02020137, 3, {1, 2, 9}},
    {0xC2020138, 3, {1, 2, 5}},
    {0xC2010073, 4, {1, 2, 7, 5}},
    {0xC2010098, 3, {1, 2, 5}},
    // The command-line client.
    {0x02020134, 3, {1, 2, 8}},
    {0xC2020135, 2, {8, 5}},
    {0xC1000083, 3, {1, 2, 8}},
    {0xC1000084, 3, {1, 2, 8}},
    {0xC10000A0, 3, {1, 2, 8}},
    // The critical-error alert.
    {0xC1000093, 1, {5}},
    // Other shapes of the catalogue.
    {0x43000BBE, 2, {0, 1}},
    {0x42000003, 2, {1, 2}},
    {0x42010BD5, 16, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    {0x030015F8, 2, {1, 0}},
    {0x4201041D, 3, {2, 0, 1}},
    {0x00000001, 0, {}},
};

}  // namespace

std::span<const insertion_traits> insertion_traits_table() noexcept { return table; }

}  // namespace audit_log::details
