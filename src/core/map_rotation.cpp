#include "core/map_rotation.h"

namespace zindle {

void checkRotation(Server& /*server*/) {}

}  // namespace zindle
