#pragma once
// Runs a step in a child process of our own (fork, no exec) and takes back the bytes it returned. For a
// library that stops the process on some inputs it was handed (a write through a null pointer, an
// assertion): the child dies in its place, and the caller gets an error saying how.
//
// The child runs only `step` and leaves with _exit, so nothing of ours runs twice (no atexit handler, no
// buffered output). It starts no thread and holds no lock of ours; glibc's malloc and stdio are usable in
// the child of a threaded process. Blocks the calling thread until the child ends or `within` passed (the
// child is then killed): never call it on the main executor.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace tavlo {

struct ApartResult {
  std::optional<std::string> output;  // what the step returned; none when it returned none or died
  std::string error;                  // why there is no output
};

ApartResult runApart(const std::function<std::optional<std::string>()>& step, size_t maxBytes,
                     std::chrono::milliseconds within);

}  // namespace tavlo
