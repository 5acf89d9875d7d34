#include "e2e/answered_hellos.hpp"

#include <utility>

#include "e2e/answered_hellos_file.hpp"
#include "platform/runtime/private_files.hpp"

namespace vela {

AnsweredHellos::AnsweredHellos(size_t capacity) : hellos_(capacity, ReplayWindow::WhenFull::forgetOldest) {}

bool AnsweredHellos::wasAnswered(const E2EHello& hello) const {
  return hello.gateMac && hellos_.holds(ByteView(hello.gateMac->data(), hello.gateMac->size()));
}

bool AnsweredHellos::remember(const E2EHello& hello) {
  if (!hello.gateMac) return true;
  if (!hellos_.takeForDelivery(ByteView(hello.gateMac->data(), hello.gateMac->size()))) return false;
  save();
  return true;
}

std::optional<std::filesystem::path> AnsweredHellos::defaultPath() {
  auto folder = tavlo::dataDirectory();
  if (!folder) return std::nullopt;
  return *folder / fileName;
}

void AnsweredHellos::keepIn(std::filesystem::path file, tavlo::LogSink onLog) {
  const std::string prefix = "🔐 pamięć odpowiedzianych powitań (" + file.string() + "): ";
  std::optional<std::string> fault;
  tavlo::PrivateRead read = tavlo::readPrivateFile(file);
  if (read.refusal) {
    fault = *read.refusal + " — zaczynam od pustej";
  } else if (read.bytes) {
    DecodedAnsweredHellos decoded = decodeAnsweredHellos(*read.bytes, hellos_.capacity());
    for (const auto& key : decoded.oldestFirst) hellos_.takeForDelivery(ByteView(key.data(), key.size()));
    if (decoded.fault) {
      fault = *decoded.fault + " — wczytano " + std::to_string(decoded.oldestFirst.size()) + " wpisów";
    }
  }
  if (fault && onLog) onLog(prefix + *fault);
  std::lock_guard guard(fileMutex_);
  file_ = std::move(file);
  onLog_ = std::move(onLog);
}

void AnsweredHellos::save() {
  std::optional<std::string> error;
  tavlo::LogSink onLog;
  std::filesystem::path file;
  {
    // The snapshot and the rename under one lock: a later save never writes an older memory over a newer.
    std::lock_guard guard(fileMutex_);
    if (!file_) return;
    file = *file_;
    onLog = onLog_;
    error = tavlo::ensurePrivateDirectory(file.parent_path());
    if (!error) error = tavlo::writeFileAtomically(file, encodeAnsweredHellos(hellos_.heldOldestFirst()), 0600);
  }
  if (error && onLog) onLog("🔐 pamięć odpowiedzianych powitań: nie mogę zapisać " + file.string() + " (" + *error + ")");
}

}  // namespace vela
