// The agent's log file as tests read it: its text, its records
// ("LEVEL - time - file - line - message") and counts of what it holds.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_env.h"

namespace korvex::test {

inline std::string log_path() { return app_dir() + "korvex.log"; }
inline std::string log_text() { return read_file(log_path()); }
// Empties the log file.
inline void clear_log() { std::ofstream(log_path(), std::ios::trunc).flush(); }

// How often `needle` occurs in `text`.
inline std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

struct LogRecord {
  std::string level;    // "INFO", "ERROR", ...
  std::string message;  // without the record's head and its last line end
};

// A record with the time its head names ("2026-01-31 12:00:00,250"), in
// milliseconds on the clock of the log's local time: for the time between
// two records of one log.
struct TimedLogRecord {
  long long ms = 0;
  LogRecord record;
};

// The timed records of a log text in order. A line that does not start with
// a level name continues the message of the record before it.
inline std::vector<TimedLogRecord> timed_log_records(std::string_view text) {
  std::vector<TimedLogRecord> records;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string_view::npos; ++field) {
      at = line.find(" - ", at);
      if (at != std::string_view::npos) at += 3;
    }
    const std::size_t level_end = line.find(" - ");
    const std::string_view level = line.substr(0, level_end);
    const bool head = at != std::string_view::npos &&
                      (level == "DEBUG" || level == "INFO" || level == "WARNING" || level == "ERROR" ||
                       level == "CRITICAL");
    if (head) {
      std::tm tm{};
      int ms = 0;
      const std::string time(line.substr(level_end + 3, 23));
      if (std::sscanf(time.c_str(), "%d-%d-%d %d:%d:%d,%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                      &tm.tm_min, &tm.tm_sec, &ms) == 7) {
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
      }
      records.push_back({static_cast<long long>(::timegm(&tm)) * 1000 + ms,
                         {std::string(level), std::string(line.substr(at))}});
    } else if (!records.empty()) {
      records.back().record.message += "\n" + std::string(line);
    }
  }
  return records;
}

// The records of a log text in order.
inline std::vector<LogRecord> log_records(std::string_view text) {
  std::vector<LogRecord> records;
  for (TimedLogRecord& timed : timed_log_records(text)) records.push_back(std::move(timed.record));
  return records;
}

// The messages of the log's records, in order.
inline std::vector<std::string> log_messages(std::string_view text) {
  std::vector<std::string> messages;
  for (LogRecord& record : log_records(text)) messages.push_back(std::move(record.message));
  return messages;
}

// Error records in the log whose message is exactly `message`.
inline std::size_t error_records(const std::string& message) {
  std::size_t n = 0;
  for (const LogRecord& record : log_records(log_text())) n += record.level == "ERROR" && record.message == message;
  return n;
}

}  // namespace korvex::test
