// The job description readers (databases, archive password) and the schedule
// reader of a saved job, with the next start of each schedule it yields.
#include <cstdint>
#include <ctime>

#include "cloud_order/job_schedule.h"
#include "cloud_order/server_message.h"
#include "fuzz/fuzz_support.h"
#include "helper/job_files/job_description.h"
#include "helper/received_xml.h"

using namespace korvex::fuzz;
using korvex::Map;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  root();
  const std::string text = input_text(data, size);
  succeeds_or_fails_clearly([&] {
    for (const std::string& name : korvex::get_databases(Map(text))) check(!name.empty(), "an empty database name");
  });
  succeeds_or_fails_clearly([&] { korvex::get_archive_password(Map(text)); });

  static korvex::ServerMessage reader;  // one per process, as the poll worker's
  succeeds_or_fails_clearly([&] {
    const korvex::ReceivedXml schedule(text, "schedule");
    const Map settings = reader.parse_job_schedule_settings(schedule.root());
    const long long now_ms = static_cast<long long>(std::time(nullptr)) * 1000;
    for (const Map& entry : settings.at("schedules")) {
      const long long interval = korvex::whole_number(entry.at("interval"));
      check(interval > 0, "a schedule interval of 0 or less was read");
      long long next = 0;
      if (succeeds_or_fails_clearly([&] {
            next = korvex::next_schedule_start(korvex::whole_number(settings.at("start_at")), interval, now_ms);
          })) {
        check(next > now_ms || next == korvex::whole_number(settings.at("start_at")),
              "the next start is not after now");
      }
    }
  });
  return 0;
}
