#pragma once
// The settings window's check of a desktop need made from a blocking one (a connection to the X server,
// calls to mutter): it runs on `worker` and answers on the main executor, met or not and what it saw.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/runtime/main_executor.hpp"
#include "platform/runtime/serial_executor.hpp"

namespace tavlo {

struct DesktopNeedFinding {
  bool met = false;
  std::string found;
};

inline std::function<void(std::function<void(bool, std::string)>)> desktopNeedCheckOnWorker(
    std::shared_ptr<SerialExecutor> worker, MainExecutor& main, std::function<DesktopNeedFinding()> check) {
  return [worker = std::move(worker), main = &main,
          check = std::move(check)](std::function<void(bool, std::string)> answer) {
    worker->post([main, check, answer = std::move(answer)] {
      DesktopNeedFinding finding = check();
      main->post([answer, finding = std::move(finding)] { answer(finding.met, finding.found); });
    });
  };
}

}  // namespace tavlo
