// Running a short helper program to completion under a time limit. Thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varnix {

// Runs `executable` (an absolute path, no PATH lookup, no shell) with exactly `arguments`, its
// input and output on the null device and no console window. Answers its exit code, or nothing
// when it cannot be started, is ended by a signal, or outlives `limit` (then it is killed and
// reaped before the call returns).
std::optional<int> run_process_with_limit(const std::filesystem::path& executable,
                                          const std::vector<std::string>& arguments,
                                          std::chrono::milliseconds limit);

}  // namespace varnix

namespace varnix {

// The processes this one started and that still run (its direct children) whose program name, the
// last path part of their first argument, is one of `names` (compared without case). Nothing else
// on the machine is ever listed, whatever its name.
std::vector<int> own_child_processes_named(const std::vector<std::string>& names);

// Ends each listed child: a terminate request, then a kill after `grace`; each is reaped. Answers
// how many were ended.
int end_own_child_processes(const std::vector<int>& pids,
                            std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

// Whether any process of the machine runs a program of that name (compared without case; a name
// ending in ".exe" also matches without it). A query only: nothing is ever ended by its name.
bool process_running_named(const std::string& name);

}  // namespace varnix
