// The tests here never start a worker, but the service refuses an empty worker factory, and a
// factory can only be made where the manager type is complete. Until the updater library defines
// updater::fetchwright_manager_interface, this minimal definition stands in for it; include the
// library's header in its place once it exists.
#pragma once

namespace updater {

class fetchwright_manager_interface {
public:
    virtual ~fetchwright_manager_interface() = default;
};

}  // namespace updater
