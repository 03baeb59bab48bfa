#include "helper/machine_info.h"

#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "definitions/definitions.h"
#include "helper/logger.h"
#include "helper/utf8.h"
#include "helper/process.h"

namespace korvex {

namespace {

// A command's standard output, which must be UTF-8 text: the document
// travels inside a JSON body, which cannot carry other bytes.
std::string command_output(const std::vector<std::string>& argv) {
  std::string out = run_command(argv);
  const size_t bad = invalid_utf8_position(out);
  if (bad != std::string::npos)
    throw Error("the output of " + argv.front() + " is not valid UTF-8 at position " + std::to_string(bad));
  return out;
}

// The package tool's details of one installed package.
std::string package_details(const std::string& package) {
  std::string details = command_output({"dpkg-query", "-s", package});
  // A removed package whose configuration files remain is still listed,
  // version included, but it is not installed.
  std::istringstream lines(details);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Status:", 0) != 0) continue;
    std::istringstream words(line);
    std::string state;
    for (std::string w; words >> w;) state = w;
    if (state == "config-files" || state == "not-installed")
      throw Error("package '" + package + "' is not installed (status: " + state + ")");
    break;
  }
  return details;
}

// What `run` yields, or "" after `warning` (its "%s" the error's text).
std::string guarded_value(const std::function<std::string()>& run, const std::string& warning) {
  return handle_function_exceptions([&] {
    LoggerPtr logger = set_logger();
    try {
      return run();
    } catch (const std::exception& e) {
      if (logger) logger->warning(warning + e.what());
      return std::string();
    }
  });
}

// One command's output, or "" after `warning`.
std::string command_value(const std::vector<std::string>& argv, const std::string& warning) {
  return guarded_value([&] { return command_output(argv); }, warning);
}

// The three characters markup gives a meaning to, and in an attribute value
// the quotation mark.
std::string escape(const std::string& value, bool attribute) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) {
          out += "&quot;";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
  return out;
}

std::string unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace

std::string get_installed_app_version() {
  return handle_function_exceptions([] {
    LoggerPtr logger = set_logger();
    if (logger) logger->info("try to get app version");
    const std::string app = CONFIG.text("APP_NAME");
    std::string details;
    try {
      details = package_details(app);
    } catch (const std::exception& e) {
      if (logger) logger->warning(std::string("no installed package: ") + e.what());
    }
    std::istringstream lines(details);
    // Words of the lines that mention "Version"; the second is the version.
    std::vector<std::string> words;
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find("Version") == std::string::npos) continue;
      std::istringstream in(line);
      std::string word;
      while (in >> word) words.push_back(word);
    }
    // No line mentions a version (the package is missing, removed or the
    // tool failed): an error without text, which the console reports as an
    // app not installed yet.
    if (words.empty()) throw Error("");
    if (words.size() < 2) throw Error("Failed to get " + app + " version.");
    return words[1];
  });
}

std::optional<std::string> get_installed_app_mode() {
  return handle_function_exceptions([]() -> std::optional<std::string> {
    LoggerPtr logger = set_logger();
    try {
      if (logger) logger->info("try to get an installed app mode");
      const std::string version = get_installed_app_version();
      // Plain substring tests on the whole text, "dev" first: no version
      // grammar, so any text the package tool reports gets a kind.
      for (const char* kind : {"dev", "a", "rc", "b"}) {
        if (version.find(kind) != std::string::npos) return kind;
      }
      return "fr";
    } catch (const std::exception&) {
      if (logger) logger->warning("app is not installed yet");
      return std::nullopt;
    }
  });
}

std::string get_app_info() {
  return guarded_value([] { return package_details("korvex"); }, "failed to get app info - ");
}

std::string get_time_zone() { return command_value({"date"}, "failed to get time zone info - "); }
std::string get_memory_info() { return command_value({"free", "-h"}, "failed to get memory info - "); }
std::string get_operating_system_info() {
  return command_value({"uname", "-o"}, "failed to get operating system info - ");
}
std::string get_hardware_platform_info() {
  return command_value({"uname", "-i"}, "failed to get hardware platform info - ");
}
std::string get_node_name_info() { return command_value({"uname", "-n"}, "failed to get node name info - "); }
std::string get_processor_info() { return command_value({"uname", "-p"}, "failed to processor info - "); }
std::string get_machine_info() { return command_value({"uname", "-m"}, "failed to machine info - "); }
std::string get_kernel_version() { return command_value({"uname", "-v"}, "failed to get kernel version info - "); }
std::string get_kernel_release() { return command_value({"uname", "-r"}, "failed to get kernel release info - "); }
std::string get_kernel_name() { return command_value({"uname", "-s"}, "failed to get kernel name info - "); }

std::string get_user_machine_info_in_xml() {
  return handle_function_exceptions([] {
    const std::string nl = "\n", b4(4, ' '), b6(6, ' '), b8(8, ' ');
    std::string doc = nl + b4 + "<SystemInfo xmlns=\"\">" + nl + b6 + "<OSInfo TimeZone=\"";
    doc += escape(get_time_zone(), true);
    doc += "\"></OSInfo>" + nl + b6 + "<MemoryInfo>";
    doc += escape(get_memory_info(), false);
    doc += "</MemoryInfo>" + nl + b6 + "<OperatingSystem>";
    doc += escape(get_operating_system_info(), false);
    doc += "</OperatingSystem>" + nl + b6 + "<HardwarePlatform>";
    doc += escape(get_hardware_platform_info(), false);
    doc += "</HardwarePlatform>" + nl + b6 + "<NodeName>";
    doc += escape(get_node_name_info(), false);
    doc += "</NodeName>" + nl + b6 + "<ProcessorInfo>";
    doc += escape(get_processor_info(), false);
    doc += "</ProcessorInfo>" + nl + b6 + "<MachineInfo>";
    doc += escape(get_machine_info(), false);
    doc += "</MachineInfo>" + nl + b6 + "<KernelVersion>";
    doc += escape(get_kernel_version(), false);
    doc += "</KernelVersion>" + nl + b6 + "<KernelRelease>";
    doc += escape(get_kernel_release(), false);
    doc += "</KernelRelease>" + nl + b6 + "<KernelName>";
    doc += escape(get_kernel_name(), false);
    doc += "</KernelName>" + nl + b6 + "<AppInfo>";
    doc += escape(get_app_info(), false);
    doc += "</AppInfo>" + b8 + nl + b4 + "</SystemInfo>" + nl + b4;
    return doc;
  });
}

std::string get_linux_distribution_type() {
  return handle_function_exceptions([] {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
      std::ifstream in(path);
      if (!in) continue;
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("NAME=", 0) == 0) return unquote(line.substr(5));
      }
      return std::string();
    }
    return std::string();
  });
}

}  // namespace korvex
