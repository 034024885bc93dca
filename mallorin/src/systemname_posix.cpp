#include <sys/utsname.h>

#include "systemname.hpp"

namespace mallorin::detail {

std::string readSystemName() {
    struct utsname names {};
    if (uname(&names) != 0) {
        return {};
    }
    return names.sysname;
}

}  // namespace mallorin::detail
