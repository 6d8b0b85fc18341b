// The buffer a large JSON answer is written into.
#pragma once

#include <cstddef>
#include <string>

namespace activity_store::plugin_detail {

// An empty string with room for `bytes`. Where the system allows it the room is asked to be
// backed by huge pages: a time-window answer is tens of megabytes, and first writes into it
// page by 4 KiB page otherwise cost more than writing the text itself.
std::string answer_buffer(std::size_t bytes);

}  // namespace activity_store::plugin_detail
