// The scheduler's tick and its due test.
#include "cli_desk/scheduler.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "helper/process.h"

namespace korvex {

namespace {

// Weekday names as "%A" writes them in English, by tm_wday.
constexpr std::array<const char*, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};

// The minute of the day of "<hour>:<minute>"; fails for anything else.
int minute_of_day(const std::string& text, const char* what) {
  const size_t colon = text.find(':');
  const auto fail = [&]() -> int { throw Error(std::string(what) + " is no time of day: " + text); };
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return fail();
  long long hour = 0;
  long long minute = 0;
  try {
    hour = whole_number(text.substr(0, colon));
    minute = whole_number(text.substr(colon + 1));
  } catch (const Error&) {
    return fail();
  }
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return fail();
  return static_cast<int>(hour * 60 + minute);
}

// A schedule row as the due test reads it.
struct ScheduleRow {
  long long start_date = 0;
  long long interval = 0;
  std::string business_days;
  // The daily window in minutes of the day, both ends included.
  std::optional<std::pair<int, int>> window;

  explicit ScheduleRow(const Map& row) {
    start_date = whole_member(row, "StartDate");
    interval = whole_member(row, "Interval");
    const Map& days = required(row, "BusinessDays");
    business_days = days.is_null() ? "" : text_of(days, "BusinessDays");
    // The window applies only when both ends are set.
    if (is_set(row, "BeginAt") && is_set(row, "EndAt")) {
      window = {minute_of_day(text_of(row["BeginAt"], "BeginAt"), "BeginAt"),
                minute_of_day(text_of(row["EndAt"], "EndAt"), "EndAt")};
    }
  }

  bool runs_on(const std::string& weekday) const {
    size_t from = 0;
    for (;;) {
      const size_t comma = business_days.find(',', from);
      if (business_days.compare(from, comma == std::string::npos ? std::string::npos : comma - from, weekday) == 0)
        return true;
      if (comma == std::string::npos) return false;
      from = comma + 1;
    }
  }
};

}  // namespace

ScheduleClock ScheduleClock::system() {
  ScheduleClock clock;
  clock.now = [] { return std::time(nullptr); };
  clock.local_time = [](std::time_t when) {
    std::tm local{};
    if (!::localtime_r(&when, &local)) throw Error("the local time of " + std::to_string(when) + " is unknown");
    return local;
  };
  return clock;
}

Scheduler::Scheduler(JobStarter& jobs) : jobs_(jobs) {
  handle_exceptions_of_class_method([&] { logger = set_logger(); });
}

void Scheduler::info(std::string_view text, std::source_location loc) {
  if (logger) logger->info(text, loc);
}

void Scheduler::report_schedule_fault(const Map& row, const std::string& fault) {
  const std::string id = value_text(row.contains("Id") ? row["Id"] : Map());
  auto [reported, fresh] = schedule_faults_.try_emplace(id, fault);
  if (!fresh && reported->second == fault) return;
  reported->second = fault;
  if (logger) logger->error("schedule row " + id + " is skipped - " + fault);
}

void Scheduler::search_scheduled_jobs() {
  handle_exceptions_of_class_method([&] {
    // Job processes are never waited for; the ended ones are collected here.
    reap_ended_children();
    if (!state_store.get_current_agent()) return;
    for (Map row : state_store.get_schedule_jobs()) {
      try {
        if (!should_job_be_run(row)) continue;
        row["JobBackupType"] = row["BackupType"];
        ChildProcess job = run_subprocess([this, row] { jobs_.run_job(row); }, SubprocessOptions{.new_process_group = true});
        job.join(0.0);
      } catch (const std::exception& e) {
        report_schedule_fault(row, e.what());
      }
    }
  });
}

bool Scheduler::should_job_be_run(const Map& job) {
  return handle_exceptions_of_class_method([&] {
    std::optional<ScheduleRow> row;
    try {
      row.emplace(job);
    } catch (const Error& e) {
      report_schedule_fault(job, e.what());
      return false;
    }
    if (row->interval <= 0) {
      report_schedule_fault(job, "an interval of " + std::to_string(row->interval) + " minutes never fires");
      return false;
    }
    schedule_faults_.erase(value_text(job.contains("Id") ? job["Id"] : Map()));

    const std::time_t now = clock.now();
    const long long t = static_cast<long long>(now) * 1000;
    if (t < row->start_date) return false;
    const std::tm local = clock.local_time(now);
    if (!row->runs_on(kWeekdays.at(static_cast<size_t>(local.tm_wday)))) return false;
    if (row->window) {
      const int minute = local.tm_hour * 60 + local.tm_min;
      if (minute < row->window->first || minute > row->window->second) return false;
    }
    long long next_start = 0;
    if (__builtin_mul_overflow(row->interval, 60000LL, &next_start) ||
        __builtin_add_overflow(next_start, t, &next_start)) {
      report_schedule_fault(job, "an interval of " + std::to_string(row->interval) + " minutes is too long");
      return false;
    }
    info("there is a job which should be run by a schedule");
    state_store.update_job_start_date_schedule(next_start, required(job, "JobId"), required(job, "BackupType"));
    return true;
  });
}

}  // namespace korvex
