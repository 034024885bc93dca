#include "mallorin/mallorin.hpp"

#include <mutex>

#include "loadsteps.hpp"

namespace mallorin {

void load() {
    static std::once_flag loaded;
    std::call_once(loaded, [] {
        detail::loadDictPopper();
        detail::loadSingleton();
        detail::loadStaticUtils();
        detail::loadVersion();
    });
}

}  // namespace mallorin
