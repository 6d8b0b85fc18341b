// "plugin:app|name" and "plugin:app|version": the product name and version the pages show.
#pragma once

#include <shell/plugin.hpp>
#include <string>

namespace pacefold {

shell::Plugin app_info_plugin(std::string product_name, std::string version);

}  // namespace pacefold
