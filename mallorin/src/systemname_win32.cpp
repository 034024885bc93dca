#include "systemname.hpp"

namespace mallorin::detail {

// Every Windows that runs this program reports itself as "Windows".
std::string readSystemName() {
    return "Windows";
}

}  // namespace mallorin::detail
