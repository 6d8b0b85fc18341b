#pragma once

// The record headers only name the writer; the writers themselves live in the .cpp files.
namespace support::json {
class Writer;
}  // namespace support::json
