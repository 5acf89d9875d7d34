#include "e2e/answered_hellos.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "e2e/answered_hellos_file.hpp"
#include "platform/runtime/private_files.hpp"

namespace vela {

AnsweredHellos::AnsweredHellos(size_t capacity) : hellos_(capacity, ReplayWindow::WhenFull::forgetOldest) {}

AnsweredHellos::~AnsweredHellos() {
  if (appendFd_ >= 0) ::close(appendFd_);
}

bool AnsweredHellos::wasAnswered(const E2EHello& hello) const {
  return hello.gateMac && hellos_.holds(ByteView(hello.gateMac->data(), hello.gateMac->size()));
}

bool AnsweredHellos::remember(const E2EHello& hello) {
  if (!hello.gateMac) return true;
  if (!hellos_.takeForDelivery(ByteView(hello.gateMac->data(), hello.gateMac->size()))) return false;
  E2EEnvelope::Nonce key{};
  std::memcpy(key.data(), hello.gateMac->data(), std::min(key.size(), hello.gateMac->size()));
  save(key);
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
  // The data folder may have been made at the umask's mode as the parent of another private folder
  // (the secrets'): nobody else could write into it, so it is made private before it is looked at.
  tavlo::tightenReadableDirectory(file.parent_path());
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
  std::optional<std::string> error;
  {
    std::lock_guard guard(fileMutex_);
    file_ = std::move(file);
    onLog_ = onLog;
    error = rewrite();
    writeFailed_ = error.has_value();
  }
  if (error && onLog) onLog(prefix + "nie mogę zapisać (" + *error + ")");
}

std::optional<std::string> AnsweredHellos::rewrite() {
  if (appendFd_ >= 0) ::close(appendFd_);
  appendFd_ = -1;
  const std::vector<E2EEnvelope::Nonce> held = hellos_.heldOldestFirst();
  std::optional<std::string> error = tavlo::ensurePrivateDirectory(file_->parent_path());
  if (!error) error = tavlo::writeFileAtomically(*file_, encodeAnsweredHellos(held), 0600);
  if (error) return error;
  appendFd_ = ::open(file_->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (appendFd_ < 0) return std::string(std::strerror(errno));
  entriesInFile_ = held.size();
  return std::nullopt;
}

void AnsweredHellos::save(const E2EEnvelope::Nonce& key) {
  std::optional<std::string> error;
  tavlo::LogSink onLog;
  std::string path;
  {
    // Appends in the order the memory took them, and no append between a rewrite's snapshot and its
    // rename: a later hello is never lost to an older snapshot.
    std::lock_guard guard(fileMutex_);
    if (!file_) return;
    if (appendFd_ < 0 || entriesInFile_ >= 2 * hellos_.capacity()) {
      error = rewrite();  // the new hello is in the memory already, so in the snapshot
    } else if (::write(appendFd_, key.data(), key.size()) == static_cast<ssize_t>(key.size())) {
      entriesInFile_ += 1;
    } else {
      error = std::string(std::strerror(errno));
      ::close(appendFd_);
      appendFd_ = -1;  // the next hello writes the file anew
    }
    // One line for a run of failures, and again only after the file was written once more.
    const bool firstFailure = error && !writeFailed_;
    writeFailed_ = error.has_value();
    if (!firstFailure) error.reset();
    onLog = onLog_;
    path = file_->string();
  }
  if (error && onLog) onLog("🔐 pamięć odpowiedzianych powitań: nie mogę zapisać " + path + " (" + *error + ")");
}

}  // namespace vela
