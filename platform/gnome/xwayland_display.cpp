#include "platform/gnome/xwayland_display.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tavlo {
namespace {

std::string fileText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// /proc/PID/cmdline: the arguments, each ended by a NUL.
std::vector<std::string> commandLineOf(const std::filesystem::path& process) {
  std::vector<std::string> arguments;
  std::istringstream text(fileText(process / "cmdline"));
  for (std::string argument; std::getline(text, argument, '\0');) arguments.push_back(argument);
  return arguments;
}

// The parent's id from /proc/PID/stat ("PID (COMM) STATE PPID …"; the name may hold spaces and parens).
std::optional<pid_t> parentOf(const std::filesystem::path& process) {
  const std::string stat = fileText(process / "stat");
  const auto nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(nameEnd + 1));
  std::string state;
  long parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return static_cast<pid_t>(parent);
}

}  // namespace

std::optional<XwaylandDisplay> xwaylandDisplayOf(const std::vector<std::string>& commandLine) {
  if (commandLine.empty() || std::filesystem::path(commandLine.front()).filename() != "Xwayland") return std::nullopt;
  XwaylandDisplay found;
  for (size_t i = 1; i < commandLine.size(); ++i) {
    const std::string& argument = commandLine[i];
    if (argument.size() > 1 && argument.front() == ':' && found.display.empty()) found.display = argument;
    if (argument == "-auth" && i + 1 < commandLine.size()) found.authority = commandLine[++i];
  }
  if (found.display.empty()) return std::nullopt;
  return found;
}

std::optional<XwaylandDisplay> xwaylandDisplayInEnvironment(const std::vector<std::string>& environment) {
  XwaylandDisplay found;
  for (const auto& entry : environment) {
    if (entry.starts_with("DISPLAY=")) found.display = entry.substr(8);
    if (entry.starts_with("XAUTHORITY=")) found.authority = entry.substr(11);
  }
  // A local display's socket; one left from an earlier session has none.
  if (found.display.size() < 2 || found.display.front() != ':') return std::nullopt;
  const std::string number = found.display.substr(1, found.display.find('.') - 1);
  std::error_code error;
  if (!std::filesystem::exists("/tmp/.X11-unix/X" + number, error)) return std::nullopt;
  return found;
}

std::optional<XwaylandDisplay> xwaylandOfCompositor(pid_t compositor) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (parentOf(entry.path()) != compositor) continue;
    if (auto display = xwaylandDisplayOf(commandLineOf(entry.path()))) return display;
  }
  return std::nullopt;
}

}  // namespace tavlo
