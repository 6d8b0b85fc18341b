// The name of the kind of an operating-system error code, as the I/O error's debug form shows it
// ("NotFound", "PermissionDenied", ...). The codes are the system's own, so each system has its
// table.
#pragma once

#include <string_view>

namespace pacefold::pitgrab {

std::string_view io_kind_name(int os_code);

}  // namespace pacefold::pitgrab
