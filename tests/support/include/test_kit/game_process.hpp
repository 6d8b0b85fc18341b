// A kit game program running as another process under a game's image name: started, waited for
// until its shared memory exists, and asked to quit as a game that exits.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/error.hpp"
#include "platform/process.hpp"
#include "test_kit/temp_dir.hpp"

namespace test_kit {

// Spawns `spawn` and waits (up to 10 s) until `published` holds; fails with "<what> did not
// publish its <objects>" when the program ends or the time runs out first.
platform::Result<platform::ChildProcess> start_game_process(const platform::SpawnOptions& spawn,
                                                            const std::function<bool()>& published,
                                                            std::string_view what,
                                                            std::string_view objects = "pages");

// Makes `spawn` start the program as a process the system lists under `image_name`. Windows
// lists a process under its file's name, so there the program becomes a copy of that name in a
// folder of its own, which `folder` keeps until the process is gone; elsewhere argv[0] carries
// the name and nothing is copied.
platform::Result<void> run_as_image(platform::SpawnOptions& spawn, std::string_view image_name,
                                    std::shared_ptr<TempDir>& folder);

// Asks the program to quit (platform::request_quit: SIGTERM on POSIX, its quit event on Windows),
// then waits up to 10 s for it to end; the child is forgotten afterwards.
platform::Result<void> quit_game_process(platform::ChildProcess& child);

// A kit program: the path in the environment variable when set, else `name` in the kit's build
// folder.
std::filesystem::path kit_program(const char* environment_variable, std::string_view name);

}  // namespace test_kit
