#pragma once
// The settings this driver expects on a model and on a device, as the driver
// manager's form builder reads them. Handed out verbatim; never parsed here.
#include <string_view>

namespace tarvex::ctwing {

extern const std::string_view schema;

}  // namespace tarvex::ctwing
