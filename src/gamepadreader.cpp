#include "gamepadreader.hpp"

namespace tarnwick {

void GamepadReader::prepareLibrary() {}

}  // namespace tarnwick
