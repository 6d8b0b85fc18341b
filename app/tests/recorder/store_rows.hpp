// Reading a store's database the way another process would, without opening the store (which
// would repair what the last recorder left).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace rec_test {

// Rows of one query as text (NULL as "NULL"), columns joined by '|'; none when the file cannot
// be opened or the query fails.
std::vector<std::string> rows_of(const std::filesystem::path& db, const std::string& sql);

}  // namespace rec_test
